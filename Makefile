# Front door of the project. Each target sets up what it needs first.
# HARDENED=1 builds the hardened module (recorded addresses checked against
# the live machine) for the host and the firmware, in its own build trees.
HARDENED ?=
BUILD ?= $(if $(filter 1,$(HARDENED)),build-hardened,build)
HARDENED_OPTION = -DRESUME_HARDENED=$(if $(filter 1,$(HARDENED)),ON,OFF)
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test sanitize sanitize-configure fuzz fuzz-configure bench demo firmware qemu ovmf format clean

all: build

deps:
	@bash scripts/install-deps.sh

# Firmware platform setting, e.g. make firmware BOOTSTRAP_PCI_EXPRESS_BASE=0xE0000000;
# the hardened firmware: make firmware HARDENED=1 (in build-hardened/firmware)
configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(HARDENED_OPTION) \
	  $(if $(BOOTSTRAP_PCI_EXPRESS_BASE),-DBOOTSTRAP_PCI_EXPRESS_BASE=$(BOOTSTRAP_PCI_EXPRESS_BASE)) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Failures first and quietly (scripts/test-stages.sh): the unit suites of
# the default and the hardened module, then the sanitizer build, the fuzz
# smoke runs, the firmware checks and the QEMU and OVMF boots; one line per
# stage, full logs in build/logs/, the first failing stage stops the run.
# HARDENED=1 takes the hardened module for the sanitizer, firmware and QEMU
# stages as well (trees build-hardened*).
test: deps
	@JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) MAKE="$(MAKE)" \
	  bash scripts/test-stages.sh $(if $(filter 1,$(HARDENED)),hardened,default)

# The host suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the run.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
FUZZ_SECONDS ?= 60
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

sanitize-configure: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug \
	  -DRESUME_BUILD_FIRMWARE=OFF $(HARDENED_OPTION) -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" >/dev/null

sanitize: sanitize-configure
	@cmake --build $(BUILD)-sanitize -j$(JOBS)
	@cd $(BUILD)-sanitize && $(SANITIZE_ENV) ctest --output-on-failure -j$(JOBS)

# The fuzzing build in its own tree: libFuzzer targets whose module carries
# coverage, ASan and UBSan and whose designed waits are shortened
# (FUZZ_WAIT_DIVISOR, hw/WaitScale.h), on an uninstrumented simulator. Each
# target runs FUZZ_SECONDS with one worker; a summary line per target gives
# its executions and rates (make fuzz FUZZ_SECONDS=1200 for a long run).
FUZZ_WAIT_DIVISOR ?= 1000
fuzz-configure: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=Release -DRESUME_FUZZ_BUILD=ON \
	  -DRESUME_BUILD_FIRMWARE=OFF -DFUZZ_SECONDS=$(FUZZ_SECONDS) -DFUZZ_WAIT_DIVISOR=$(FUZZ_WAIT_DIVISOR) >/dev/null

fuzz: fuzz-configure
	@cmake --build $(BUILD)-fuzz -j$(JOBS)
	@bash scripts/fuzz-run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The replay tool on the designed long waits: accesses per second and peak
# memory (docs/robustness.md quotes the figures).
bench: configure
	@cmake --build $(BUILD) -j$(JOBS) --target s3replay
	@bash scripts/replay-bench.sh $(BUILD)

# The laptop example: the replay's report, the link check of its result
# (the verdicts that are not PASS and the summary; the example keeps one
# FAIL on purpose, docs/s3replay.md "The laptop example") and its picture.
demo: configure
	@cmake --build $(BUILD) -j$(JOBS) --target s3replay
	@$(BUILD)/s3replay run examples/laptop-series-b.board.yaml examples/laptop-series-b.script.yaml
	@echo
	@echo "link check of the laptop after the replay (s3replay check ...; PASS lines left out):"
	@$(BUILD)/s3replay check examples/laptop-series-b.board.yaml examples/laptop-series-b.script.yaml \
	  | awk '/^(link|bridge) /{subject=$$0} /^  (FAIL|WARN)/{print subject; print; getline; print} /^check:/{print}'
	@echo "(the FAIL is the example's lesson: docs/s3replay.md, \"The laptop example\")"
	@$(BUILD)/s3replay tree examples/laptop-series-b.board.yaml --after examples/laptop-series-b.script.yaml --dot \
	  2>/dev/null | dot -Tsvg -o $(BUILD)/demo-tree.svg
	@echo "picture of the machine after the replay: $(BUILD)/demo-tree.svg"

firmware: configure
	@cmake --build $(BUILD) -j$(JOBS) --target firmware
	@bash scripts/firmware-report.sh $(BUILD)/firmware

# Boots the module on QEMU's q35 machine; serial logs and traces in
# $(BUILD)/qemu/RUN/<machine>/, RUN=name or by default the date, time and
# process number, so runs never overwrite each other and may run side by
# side. Without SCRIPT: the test's machines and scripts. With
# SCRIPT=file.script.yaml: that script on the machine QEMU_ARGS describes
# (extra QEMU arguments, e.g. "-device pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0
# -device e1000e,bus=rp0", or those `s3replay qemu BOARD` prints);
# PORTS=1c.0,20:00.0 names the root ports to clear when they are not those
# the script's entries name; EXPECT_ANSWER=1 fails every codec verb and
# sideband message no controller answered. Docs: docs/qemu.md.
QEMU_ARGS ?=
SCRIPT ?=
PORTS ?=
RUN ?=
EXPECT_ANSWER ?=
qemu: configure
	@cmake --build $(BUILD) -j$(JOBS) --target qemu_harness s3replay
	@python3 firmware/qemu/run_qemu.py --kernel $(BUILD)/firmware/qemu/s3resume-qemu.elf \
	  --s3replay $(BUILD)/s3replay --runs-dir $(BUILD)/qemu $(if $(RUN),--run-name "$(RUN)") \
	  $(if $(SCRIPT),--script "$(SCRIPT)") $(if $(PORTS),--ports "$(PORTS)") \
	  $(if $(QEMU_ARGS),--qemu-args '$(QEMU_ARGS)') $(if $(filter 1,$(HARDENED)),--hardened) \
	  $(if $(filter 1,$(EXPECT_ANSWER)),--expect-answer)

# The shipped PEIMs inside Debian's OVMF images through a real S3 resume,
# judged from QEMU's trace (tests/ovmf/run_ovmf.py; docs/integration.md).
# Without arguments: the test's machine and script. SCRIPT=file.script.yaml
# and MACHINE="-device ...,id=..." (every PCI device with an id) run a
# script of your own on a machine of your own; logs and traces in
# $(BUILD)/ovmf-runs.
MACHINE ?=
ovmf: configure
	@cmake --build $(BUILD) -j$(JOBS) --target firmware ovmf_test_parts s3replay
	@python3 tests/ovmf/run_ovmf.py --fv-insert scripts/fv-insert.py --parts $(BUILD)/tests/ovmf \
	  --adapter $(BUILD)/firmware/variable-adapter.ffs --s3replay $(BUILD)/s3replay --workdir $(BUILD)/ovmf-runs \
	  --wake-app $(BUILD)/tests/ovmf/wake/s3wake.efi --wake-app-x64 $(BUILD)/tests/ovmf/wake/s3wake-x64.efi \
	  $(if $(SCRIPT),--script "$(SCRIPT)") $(if $(MACHINE),--machine '$(MACHINE)')

# Lays every C++ file out as .clang-format says; make test checks it.
format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize build-hardened build-hardened-sanitize build-fuzz
