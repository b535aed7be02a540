# Front door of the project. Each target sets up what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test sanitize demo firmware qemu clean

all: build

deps:
	@bash scripts/install-deps.sh

# Firmware platform setting, e.g. make firmware BOOTSTRAP_PCI_EXPRESS_BASE=0xE0000000
configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(BOOTSTRAP_PCI_EXPRESS_BASE),-DBOOTSTRAP_PCI_EXPRESS_BASE=$(BOOTSTRAP_PCI_EXPRESS_BASE)) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build sanitize
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The host suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the run.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
sanitize: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug \
	  -DRESUME_BUILD_FIRMWARE=OFF -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" >/dev/null
	@cmake --build $(BUILD)-sanitize -j$(JOBS)
	@cd $(BUILD)-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j$(JOBS)

demo: configure
	@cmake --build $(BUILD) -j$(JOBS) --target s3replay
	@$(BUILD)/s3replay run examples/laptop-series-b.board.yaml examples/laptop-series-b.script.yaml

firmware: configure
	@cmake --build $(BUILD) -j$(JOBS) --target firmware
	@bash scripts/firmware-report.sh $(BUILD)/firmware

# Boots the module on QEMU's q35 machine; serial log and trace in $(BUILD)/qemu.
qemu: configure
	@cmake --build $(BUILD) -j$(JOBS) --target qemu_harness
	@python3 firmware/qemu/run_qemu.py --kernel $(BUILD)/firmware/qemu/s3resume-qemu.elf --keep $(BUILD)/qemu

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize
