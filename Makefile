# Front door of the project. Each target sets up what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test demo firmware clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: configure
	@cmake --build $(BUILD) -j$(JOBS) --target s3replay
	@$(BUILD)/s3replay

firmware: configure
	@cmake --build $(BUILD) -j$(JOBS) --target firmware
	@bash scripts/firmware-report.sh $(BUILD)/firmware

clean:
	rm -rf $(BUILD)
