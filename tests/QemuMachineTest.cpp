// s3replay qemu: the QEMU arguments for a machine of a board's shape. A
// board with a root port above a switch, a multi-function endpoint, an
// NVMe controller and a device QEMU has no model for, and a captured
// desktop; each function must come out as the QEMU model of its kind, at
// its captured address, below the right parent.
#include <gtest/gtest.h>

#include <string>

#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/QemuMachine.h"

namespace {

const std::string kDumps = std::string(RESUME_TEST_DATA_DIR) + "/pcidumps/";

bool Has(const replay::QemuMachine& m, const std::string& device) {
  for (size_t i = 0; i + 1 < m.arguments.size(); ++i) {
    if (m.arguments[i] == "-device" && m.arguments[i + 1] == device) return true;
  }
  return false;
}

bool Noted(const replay::QemuMachine& m, const std::string& text) {
  for (const auto& note : m.notes) {
    if (note.find(text) != std::string::npos) return true;
  }
  return false;
}

// 00:1c.0 root port, a switch below (upstream port, downstream ports at
// 00.0 and 02.0); below 00.0 an NVMe controller, below 02.0 a two-function
// device: a network controller and a serial bus controller.
const char* const kSwitchBoard = R"(
name: switch
chipset: { lpc-device-id: 0x9C43 }
pci:
  - device: 0x1C
    function: 0
    vendor-id: 0x8086
    device-id: 0x9C10
    class-code: 0x060400
    header: bridge
    bus: 1
    capabilities: { port-type: root-port }
    below:
      - device: 0
        function: 0
        vendor-id: 0x10B5
        device-id: 0x8603
        class-code: 0x060400
        header: bridge
        bus: 2
        capabilities: { port-type: switch-upstream }
        below:
          - device: 0
            function: 0
            vendor-id: 0x10B5
            device-id: 0x8604
            class-code: 0x060400
            header: bridge
            bus: 3
            capabilities: { port-type: switch-downstream }
            below:
              - { device: 0, function: 0, vendor-id: 0x144D, device-id: 0xA808, class-code: 0x010802,
                  capabilities: { port-type: endpoint } }
          - device: 2
            function: 0
            vendor-id: 0x10B5
            device-id: 0x8604
            class-code: 0x060400
            header: bridge
            bus: 4
            capabilities: { port-type: switch-downstream }
            below:
              - { device: 0, function: 0, vendor-id: 0x8086, device-id: 0x15B8, class-code: 0x020000,
                  multi-function: true, capabilities: { port-type: endpoint } }
              - { device: 0, function: 1, vendor-id: 0x8086, device-id: 0x15B9, class-code: 0x0C0500,
                  capabilities: { port-type: endpoint } }
)";

TEST(QemuMachine, GivesEveryFunctionItsModelBelowItsParent) {
  const replay::QemuMachine m =
      replay::QemuMachineOf(replay::BuildBoard(replay::ParseBoard(kSwitchBoard, kDumps + "switch.yaml")));
  EXPECT_TRUE(Has(m, "pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0,chassis=1,slot=1")) << m.CommandLine();
  EXPECT_TRUE(Has(m, "x3130-upstream,id=up1,bus=rp0,addr=0x00.0")) << m.CommandLine();
  EXPECT_TRUE(Has(m, "xio3130-downstream,id=dn2,bus=up1,addr=0x00.0,chassis=2,slot=2")) << m.CommandLine();
  EXPECT_TRUE(Has(m, "nvme,bus=dn2,addr=0x00.0,serial=s3r0000,drive=nvm0")) << m.CommandLine();
  EXPECT_TRUE(Has(m, "xio3130-downstream,id=dn3,bus=up1,addr=0x02.0,chassis=3,slot=3")) << m.CommandLine();
  EXPECT_TRUE(Has(m, "e1000e,bus=dn3,addr=0x00.0,multifunction=on,netdev=net0")) << m.CommandLine();
  EXPECT_TRUE(Has(m, "virtio-rng-pci,bus=dn3,addr=0x00.1")) << m.CommandLine();
  EXPECT_TRUE(Noted(m, "(class 0c0500): no closer QEMU model, given virtio-rng-pci"));
}

TEST(QemuMachine, KeepsACapturedDesktopsPortsAndSaysWhatItLeftOut) {
  const replay::QemuMachine m = replay::QemuMachineOf(
      replay::BuildBoard(replay::ParseBoard("lspci: desktop-2009-switch.txt\n", kDumps + "board.yaml")));
  const std::string line = m.CommandLine();
  for (const char* port : {"addr=0x01.0", "addr=0x03.0", "addr=0x07.0", "addr=0x1c.0", "addr=0x1c.1", "addr=0x1c.2"}) {
    EXPECT_NE(line.find(std::string("bus=pcie.0,") + port), std::string::npos) << port << ": " << line;
  }
  EXPECT_NE(line.find("ich9-intel-hda,id=hda6,bus=pcie.0,addr=0x1b.0"), std::string::npos) << line;
  EXPECT_NE(line.find("pci-bridge,id=pb10,bus=pcie.0,addr=0x1e.0"), std::string::npos) << line;
  EXPECT_EQ(line.find("bus=pcie.0,addr=0x00.0"), std::string::npos) << "nothing at q35's host bridge: " << line;
  EXPECT_EQ(line.find("pxb-pcie"), std::string::npos) << line;
  EXPECT_TRUE(Noted(m, "root bus ff holds no bridge"));
  // A table at the start of the captured RAM (0x10000000) needs more than
  // the bench's 128 MiB.
  EXPECT_EQ(m.arguments.at(0), "-m");
  EXPECT_EQ(m.arguments.at(1), "384M");
}

// A root port on a root bus of its own (as behind a second host bridge)
// gets an expander host bridge with that bus number.
TEST(QemuMachine, PutsARootPortOffBusZeroBehindAnExpanderWithItsBusNumber) {
  const replay::QemuMachine m = replay::QemuMachineOf(
      replay::BuildBoard(replay::ParseBoard("lspci: partial-laptop-2017-l1ss.txt\n", kDumps + "board.yaml")));
  EXPECT_TRUE(Has(m, "pxb-pcie,id=pxb1,bus_nr=0x08,bus=pcie.0")) << m.CommandLine();
  EXPECT_TRUE(Noted(m, "a switch port on a root bus, given a root port"));
}

}  // namespace
