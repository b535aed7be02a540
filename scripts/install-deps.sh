#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root the
# missing ones are installed with apt-get; otherwise the exact command is
# printed and the script fails.
set -euo pipefail

packages=(cmake make g++ binutils clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev libcli11-dev libyaml-cpp-dev nlohmann-json3-dev pkg-config libpci-dev pci.ids graphviz python3 python3-yaml qemu-system-x86 ovmf ovmf-ia32 gnu-efi time uefitool-cli)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
