// The link check on a small board: a root port with L1 PM Substates and
// LTR above one endpoint, programmed to a sound state, then one field set
// the way a faulty resume leaves it. Each case names the rule that must
// change its verdict; every other rule must stay PASS.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/Capabilities.h"
#include "sim/Snapshot.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/LinkCheck.h"
#include "tools/s3replay/RunDiff.h"

namespace {

using replay::Verdict;

const char* const kBoard = R"(
name: link-check
chipset: { lpc-device-id: 0x9C43 }
pci:
  - device: 0x1C
    function: 0
    vendor-id: 0x8086
    device-id: 0x9C10
    class-code: 0x060400
    header: bridge
    capabilities:
      port-type: root-port
      max-payload-supported: 1
      aspm-support: 3
      ltr-supported: true
      obff-supported: 2
      l1-pm-substates: { common-mode-restore-time: 0x28, t-power-on-scale: 1, t-power-on-value: 6 }
    below:
      - device: 0
        function: 0
        vendor-id: 0x1234
        device-id: 0x5001
        class-code: 0x028000
        capabilities:
          port-type: endpoint
          max-payload-supported: 1
          aspm-support: 3
          clock-power-management: true
          ltr-supported: true
          ltr: {}
          l1-pm-substates: { common-mode-restore-time: 0x1E, t-power-on-scale: 1, t-power-on-value: 5 }
)";

// Register offsets of the builders' layout: the root port's PCI Express
// capability at 0x40, the endpoint's at 0x70, L1 PM Substates at 0x200.
enum : uint16_t {
  kPortDeviceControl = 0x48,
  kPortLinkControl = 0x50,
  kPortDeviceControl2 = 0x68,
  kEpDeviceControl = 0x78,
  kEpLinkControl = 0x80,
  kEpDeviceControl2 = 0x98,
  kL1ssCapabilities = 0x204,
  kL1ssControl1 = 0x208,
  kL1ssControl2 = 0x20C,
  kBusNumbers = 0x18,
};

struct Poke {
  bool port;  // the root port, else the endpoint
  uint16_t offset;
  unsigned width;
  uint32_t value;
};

struct Fixture {
  replay::Board board = replay::BuildBoard(replay::ParseBoard(kBoard, "link-check.yaml"));
  sim::PciFunction* port = nullptr;
  sim::PciFunction* ep = nullptr;

  Fixture() {
    for (const auto& f : board.machine->bus0()) {
      if (f->device() == 0x1C) port = f.get();
    }
    ep = port->children.front().get();
    // Sound: L1 and common clock at both ends, 256-byte payloads, LTR, all
    // four substates with one threshold and long enough timings.
    for (const Poke& p : std::initializer_list<Poke>{{true, kPortLinkControl, 16, 0x0042},
                                                     {false, kEpLinkControl, 16, 0x0042},
                                                     {true, kPortDeviceControl, 16, 0x0020},
                                                     {false, kEpDeviceControl, 16, 0x0020},
                                                     {true, kPortDeviceControl2, 16, 0x0400},
                                                     {false, kEpDeviceControl2, 16, 0x0400},
                                                     {true, kL1ssControl1, 32, 0x40A0280F},
                                                     {false, kL1ssControl1, 32, 0x40A0000F},
                                                     {true, kL1ssControl2, 32, 0x31},
                                                     {false, kL1ssControl2, 32, 0x31}}) {
      Apply(p);
    }
  }
  void Apply(const Poke& p) { (p.port ? port : ep)->Poke(p.offset, p.width, p.value); }
};

std::map<std::string, Verdict> Verdicts(const replay::CheckReport& r) {
  std::map<std::string, Verdict> out;
  for (const auto& v : r.verdicts) {
    auto& slot = out[v.rule];
    slot = std::max(slot, v.verdict);
  }
  return out;
}

TEST(LinkCheck, ASoundLinkPassesEveryRule) {
  Fixture f;
  const replay::CheckReport r = replay::CheckLinks(f.board, sim::TakeSnapshot(*f.board.machine));
  EXPECT_EQ(r.links, 1u);
  for (const auto& v : r.verdicts) EXPECT_EQ(v.verdict, Verdict::Pass) << v.rule << ": " << v.detail;
  EXPECT_GE(r.verdicts.size(), 14u);
  for (const auto& v : r.verdicts) {
    EXPECT_EQ(v.section.rfind("PCI Express Base Specification ", 0), 0u) << v.rule;
    EXPECT_FALSE(v.registers.empty()) << v.rule;
  }
}

TEST(LinkCheck, FlagsWhatTheRulesForbidAndWarnsWhereTheyRecommend) {
  struct Case {
    const char* what;
    std::vector<Poke> pokes;
    const char* rule;
    Verdict verdict;
  };
  const Case cases[] = {
      {"L0s enabled on the device, the port supports only L1",
       {{true, 0x4C, 32, 0x00000811}, {false, kEpLinkControl, 16, 0x0043}},
       "ASPM only where both ends support it",
       Verdict::Fail},
      {"port at L0s+L1 above a device at ASPM disabled",
       {{true, kPortLinkControl, 16, 0x0043}, {false, kEpLinkControl, 16, 0x0040}},
       "ASPM the same at both ends",
       Verdict::Fail},
      {"device at L1 below a port at ASPM disabled",
       {{true, kPortLinkControl, 16, 0x0040}},
       "ASPM the same at both ends",
       Verdict::Warn},
      {"common clock at one end only",
       {{false, kEpLinkControl, 16, 0x0002}},
       "Common Clock Configuration the same at both ends",
       Verdict::Fail},
      {"512-byte payloads on functions that support 256",
       {{true, kPortDeviceControl, 16, 0x0040}, {false, kEpDeviceControl, 16, 0x0040}},
       "Max_Payload_Size within what each function supports",
       Verdict::Fail},
      {"128-byte payload below a 256-byte port",
       {{false, kEpDeviceControl, 16, 0x0000}},
       "Max_Payload_Size the same along the path from the root port",
       Verdict::Fail},
      {"ASPM L1.2 enabled, the device does not support it",
       {{false, kL1ssCapabilities, 32, 0x00280A1B}},
       "L1 PM Substates only where both ends support them",
       Verdict::Fail},
      {"substates enabled at one end only",
       {{false, kL1ssControl1, 32, 0x40A00000}},
       "L1 PM Substates the same at both ends",
       Verdict::Warn},
      {"thresholds differ with ASPM L1.2 enabled",
       {{false, kL1ssControl1, 32, 0x4050000F}},
       "LTR_L1.2_THRESHOLD the same at both ends",
       Verdict::Fail},
      {"thresholds differ with ASPM L1.2 enabled, ASPM off at both ends and the port without ASPM support",
       {{true, 0x4C, 32, 0x00000011},
        {true, kPortLinkControl, 16, 0x0040},
        {false, kEpLinkControl, 16, 0x0040},
        {false, kL1ssControl1, 32, 0x4050000F}},
       "LTR_L1.2_THRESHOLD the same at both ends",
       Verdict::Warn},
      {"thresholds differ without L1.2",
       {{true, kL1ssControl1, 32, 0x40A0280A}, {false, kL1ssControl1, 32, 0x4050000A}},
       "LTR_L1.2_THRESHOLD the same at both ends",
       Verdict::Warn},
      {"T_POWER_ON below what the port needs",
       {{false, kL1ssControl2, 32, 0x29}},
       "T_POWER_ON at least what the other end needs",
       Verdict::Fail},
      {"each end covers its partner's Port T_POWER_ON (50 and 60 us), not the larger of both",
       {{true, kL1ssControl2, 32, 0x29}},
       "T_POWER_ON at least what the other end needs",
       Verdict::Pass},
      {"T_POWER_ON short with ASPM off: PCI-PM L1.2 still enters L1.2",
       {{true, kPortLinkControl, 16, 0x0040}, {false, kEpLinkControl, 16, 0x0040}, {false, kL1ssControl2, 32, 0x29}},
       "T_POWER_ON at least what the other end needs",
       Verdict::Fail},
      {"T_POWER_ON short, only ASPM L1.2 enabled and ASPM off at both ends",
       {{true, kPortLinkControl, 16, 0x0040},
        {false, kEpLinkControl, 16, 0x0040},
        {true, kL1ssControl1, 32, 0x40A0280C},
        {false, kL1ssControl1, 32, 0x40A0000C},
        {false, kL1ssControl2, 32, 0x29}},
       "T_POWER_ON at least what the other end needs",
       Verdict::Warn},
      {"Common_Mode_Restore_Time below what the port needs",
       {{true, kL1ssControl1, 32, 0x40A0100F}},
       "Common_Mode_Restore_Time at least what each end needs",
       Verdict::Fail},
      {"ASPM L1.2 without LTR on the device",
       {{false, kEpDeviceControl2, 16, 0x0000}},
       "ASPM L1.2 only with LTR enabled",
       Verdict::Fail},
      {"ASPM L1.2 without LTR on the device, ASPM L1 off at both ends",
       {{true, kPortLinkControl, 16, 0x0040},
        {false, kEpLinkControl, 16, 0x0040},
        {false, kEpDeviceControl2, 16, 0x0000}},
       "ASPM L1.2 only with LTR enabled",
       Verdict::Warn},
      {"LTR on the device, not on the port (no L1.2)",
       {{true, kPortDeviceControl2, 16, 0x0000},
        {true, kL1ssControl1, 32, 0x40A0280A},
        {false, kL1ssControl1, 32, 0x40A0000A}},
       "LTR only below ports that have it",
       Verdict::Fail},
      {"OBFF by WAKE# on a device without OBFF",
       {{false, kEpDeviceControl2, 16, 0x6400}},
       "OBFF only where supported",
       Verdict::Fail},
      {"OBFF by WAKE# on a port that supports it",
       {{true, kPortDeviceControl2, 16, 0x6400}},
       "OBFF only where supported",
       Verdict::Pass},
      {"clock power management on a port without it",
       {{true, kPortLinkControl, 16, 0x0142}},
       "Clock Power Management only where supported",
       Verdict::Fail},
      {"subordinate bus below the secondary one",
       {{true, kBusNumbers, 32, 0x00010200}},
       "no leftover bus numbers",
       Verdict::Fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    for (const Poke& p : c.pokes) f.Apply(p);
    const auto verdicts = Verdicts(replay::CheckLinks(f.board, sim::TakeSnapshot(*f.board.machine)));
    ASSERT_TRUE(verdicts.count(c.rule));
    EXPECT_EQ(verdicts.at(c.rule), c.verdict);
    // One fault shows where it is, not as a cascade over unrelated rules.
    for (const auto& [rule, v] : verdicts) {
      if (rule != c.rule && v == Verdict::Fail) ADD_FAILURE() << "also failed: " << rule;
    }
  }
}

TEST(LinkCheck, UsesTheReplaysWritesForRetrainAndBusNumbers) {
  Fixture f;
  f.port->Poke(kPortLinkControl, 16, 0x0002);
  f.ep->Poke(kEpLinkControl, 16, 0x0002);
  replay::ReplayResult run;
  run.before = sim::TakeSnapshot(*f.board.machine);
  // The replay sets Common Clock Configuration at both ends and leaves the
  // port holding bus numbers it gave it.
  f.port->Poke(kPortLinkControl, 16, 0x0042);
  f.ep->Poke(kEpLinkControl, 16, 0x0042);
  f.port->Poke(kBusNumbers, 32, 0x00050500);
  auto write = [&](sim::PciFunction* fn, uint16_t offset, uint32_t value) {
    run.accesses.push_back({sim::AccessKind::MmioWrite, 16, 0, value, 0});
    replay::AccessTarget t;
    t.space = replay::Space::Config;
    t.function = fn;
    t.offset = offset;
    run.targets.push_back(t);
  };
  write(f.port, kPortLinkControl, 0x0042);
  write(f.ep, kEpLinkControl, 0x0042);
  run.after = sim::TakeSnapshot(*f.board.machine);
  auto verdicts = Verdicts(replay::CheckLinks(f.board, run.after, &run));
  EXPECT_EQ(verdicts.at("Retrain Link after a Common Clock Configuration change"), Verdict::Fail);
  EXPECT_EQ(verdicts.at("no leftover bus numbers"), Verdict::Fail);

  write(f.port, kPortLinkControl, 0x0062);  // Retrain Link
  f.port->Poke(kBusNumbers, 32, 0);
  run.after = sim::TakeSnapshot(*f.board.machine);
  verdicts = Verdicts(replay::CheckLinks(f.board, run.after, &run));
  EXPECT_EQ(verdicts.at("Retrain Link after a Common Clock Configuration change"), Verdict::Pass);
  EXPECT_EQ(verdicts.at("no leftover bus numbers"), Verdict::Pass);
}

}  // namespace

namespace {

// A root port left at L0s+L1 above a switch whose upstream port has ASPM
// disabled, as a captured machine can be: check reports it without any
// replay.
TEST(LinkCheck, ReportsACapturedRootPortAboveASwitchWithASPMOff) {
  const char* const board = R"(
name: switch
chipset: { lpc-device-id: 0x9C43 }
pci:
  - device: 0x1C
    function: 0
    vendor-id: 0x8086
    device-id: 0x9C10
    class-code: 0x060400
    header: bridge
    capabilities: { port-type: root-port }
    below:
      - device: 0
        function: 0
        vendor-id: 0x10B5
        device-id: 0x8603
        class-code: 0x060400
        header: bridge
        capabilities: { port-type: switch-upstream }
)";
  replay::Board b = replay::BuildBoard(replay::ParseBoard(board, "switch.yaml"));
  sim::PciFunction* port = nullptr;
  for (const auto& f : b.machine->bus0()) {
    if (f->device() == 0x1C) port = f.get();
  }
  port->Poke(kPortLinkControl, 16, 0x0003);
  const replay::CheckReport r = replay::CheckLinks(b, sim::TakeSnapshot(*b.machine));
  EXPECT_EQ(Verdicts(r).at("ASPM the same at both ends"), Verdict::Fail);
  EXPECT_EQ(r.Worst(), Verdict::Fail);
  std::ostringstream text;
  replay::PrintCheckText(text, r);
  EXPECT_NE(text.str().find("FAIL  ASPM the same at both ends: port 00:1c.0 enables L0s+L1"), std::string::npos)
      << text.str();
}

}  // namespace

namespace {

// The check's and diff's JSON records carry exactly the keys the documented
// schema requires, in its order.
TEST(LinkCheck, JsonRecordsCarryTheDocumentedKeys) {
  std::ifstream in(std::string(REPLAY_SOURCE_DIR) + "/docs/replay-json-schema.json");
  const nlohmann::json schema = nlohmann::json::parse(in);
  auto keysOf = [](const nlohmann::ordered_json& line) {
    std::vector<std::string> keys;
    for (const auto& item : line.items()) keys.push_back(item.key());
    return keys;
  };
  auto expectDocumented = [&](const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      const auto j = nlohmann::ordered_json::parse(line);
      const auto& def = schema["$defs"][j["record"].get<std::string>()];
      EXPECT_EQ(keysOf(j), def["required"].get<std::vector<std::string>>()) << line;
      ++n;
    }
    EXPECT_GT(n, 0);
  };
  Fixture f;
  f.Apply({false, kEpLinkControl, 16, 0x0040});
  std::ostringstream check;
  replay::WriteCheckJson(check, replay::CheckLinks(f.board, sim::TakeSnapshot(*f.board.machine)));
  expectDocumented(check.str());
  EXPECT_NE(check.str().find("\"verdict\":\"FAIL\""), std::string::npos);

  replay::RegisterDifference d;
  d.space = "config";
  d.location = "00:1c.0";
  d.name = "Link Control";
  d.width = 16;
  d.fields.push_back({"ASPM Control", "L1", "disabled"});
  std::ostringstream diff;
  replay::WriteDiffJson(diff, {d});
  expectDocumented(diff.str());
}

}  // namespace

namespace {

const replay::LinkVerdict* Find(const replay::CheckReport& r, const std::string& device, const std::string& rule) {
  for (const auto& v : r.verdicts) {
    if (v.device == device && v.rule == rule) return &v;
  }
  return nullptr;
}

// A second root bus, as a second host bridge decodes it: a root port on bus
// 0x80 without LTR support above an endpoint that has LTR enabled. Its link
// is judged like bus 0's.
TEST(LinkCheck, JudgesTheLinksOfEveryRootBus) {
  Fixture f;
  sim::Machine& m = *f.board.machine;
  sim::PciFunction& port = m.AddRootBusFunction(0x80, sim::MakeRootPort(0, 0, 0x1C2D, 0x0F10));
  sim::PcieFunctionConfig ltr;
  ltr.ltrCapability = true;
  sim::PciFunction& ep = m.AddFunction(&port, sim::MakePcieEndpoint(0, 0, 0x1C2D, 0x0E01, 0x020000, ltr));
  f.board.labels[&port] = {0x80, 0, 0, "second root port"};
  f.board.labels[&ep] = {0x81, 0, 0, "nic"};
  ep.Poke(kEpDeviceControl2, 16, 0x0400);

  const replay::CheckReport r = replay::CheckLinks(f.board, sim::TakeSnapshot(m));
  EXPECT_EQ(r.links, 2u);
  const replay::LinkVerdict* v = Find(r, "81:00.0", "LTR only below ports that have it");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->port, "80:00.0");
  EXPECT_EQ(v->verdict, Verdict::Fail) << v->detail;
  for (const auto& other : r.verdicts) {
    if (other.port == "00:1c.0") {
      EXPECT_EQ(other.verdict, Verdict::Pass) << other.rule << ": " << other.detail;
    }
  }
}

// A root port, `depth` switches and an endpoint, every function at L0s+L1.
// Exit-latency codes: L1 n means up to 2^n us, L0s n up to 64 x 2^n ns;
// acceptable codes the same limits.
struct LatencyCase {
  const char* what;
  unsigned depth;
  unsigned rootL1, switchL1, endpointL1, acceptL1;
  unsigned rootL0s, switchL0s, endpointL0s, acceptL0s;
  Verdict l1, l0s;
  const char* l1Total;  // in the L1 verdict's detail
};

std::string LatencyBoard(const LatencyCase& c) {
  auto caps = [](const char* type, unsigned l1, unsigned l0s) {
    return std::string("{ port-type: ") + type + ", l1-exit-latency: " + std::to_string(l1) +
           ", l0s-exit-latency: " + std::to_string(l0s);
  };
  std::string yaml = "name: latency\nchipset: { lpc-device-id: 0x9C43 }\npci:\n";
  std::string indent = "  ";
  auto function = [&](const std::string& capabilities, bool bridge, uint16_t id) {
    yaml += indent + "- device: " + (id == 1 ? "0x1C" : "0") + "\n" + indent + "  function: 0\n" + indent +
            "  vendor-id: 0x1C2D\n" + indent + "  device-id: " + std::to_string(id) + "\n" + indent +
            "  class-code: " + (bridge ? "0x060400\n" + indent + "  header: bridge\n" : std::string("0x020000\n")) +
            indent + "  capabilities: " + capabilities + " }\n";
    if (bridge) {
      yaml += indent + "  below:\n";
      indent += "    ";
    }
  };
  function(caps("root-port", c.rootL1, c.rootL0s), true, 1);
  for (unsigned n = 0; n < c.depth; ++n) {
    function(caps("switch-upstream", c.switchL1, c.switchL0s), true, 2);
    function(caps("switch-downstream", c.switchL1, c.switchL0s), true, 3);
  }
  function(caps("endpoint", c.endpointL1, c.endpointL0s) + ", l1-acceptable-latency: " + std::to_string(c.acceptL1) +
               ", l0s-acceptable-latency: " + std::to_string(c.acceptL0s),
           false, 4);
  return yaml;
}

void EnableL0sAndL1(const std::vector<std::unique_ptr<sim::PciFunction>>& bus) {
  for (const auto& f : bus) {
    const uint8_t cap = sim::FindPciExpressCapability(*f).value_or(0);
    f->Poke(cap + sim::pcie::LinkControl, 16, 0x0003);
    EnableL0sAndL1(f->children);
  }
}

TEST(LinkCheck, ExitLatenciesOfThePathAgainstWhatTheEndpointAccepts) {
  const LatencyCase cases[] = {
      {"no switch: 1-2 us against 2 us", 0, 1, 0, 1, 1, 2, 0, 2, 2, Verdict::Pass, Verdict::Pass, "= 2 us"},
      {"no switch: the port's 2-4 us against 2 us", 0, 2, 0, 1, 1, 3, 0, 2, 2, Verdict::Warn, Verdict::Warn, "= 4 us"},
      {"one switch: 2 us + 1 us against 4 us", 1, 1, 1, 1, 2, 2, 2, 2, 2, Verdict::Pass, Verdict::Pass, "= 3 us"},
      {"one switch: 2 us + 1 us against 2 us, though every port alone is within it", 1, 1, 1, 1, 1, 2, 2, 2, 2,
       Verdict::Warn, Verdict::Pass, "= 3 us"},
      {"one switch of 32-64 us ports below a 1-2 us root port, endpoint accepting 8 us and 256 ns", 1, 1, 6, 1, 3, 2, 3,
       2, 2, Verdict::Warn, Verdict::Warn, "= 65 us"},
      {"two switches: 2 us + 2 us against 4 us", 2, 1, 1, 1, 2, 2, 2, 2, 2, Verdict::Pass, Verdict::Pass, "= 4 us"},
      {"two switches: 64 us + 2 us against 64 us; a slow L0s link far from the endpoint", 2, 1, 6, 1, 6, 2, 3, 2, 2,
       Verdict::Warn, Verdict::Warn, "= 66 us"},
      {"two switches, open-ended exits against no limit", 2, 7, 7, 7, 7, 7, 7, 7, 7, Verdict::Pass, Verdict::Pass,
       "more than 64 us"},
  };
  for (const LatencyCase& c : cases) {
    SCOPED_TRACE(c.what);
    replay::Board b = replay::BuildBoard(replay::ParseBoard(LatencyBoard(c), "latency.yaml"));
    EnableL0sAndL1(b.machine->bus0());
    const replay::CheckReport r = replay::CheckLinks(b, sim::TakeSnapshot(*b.machine));
    EXPECT_EQ(r.links, 1u + c.depth);
    const std::string endpoint = replay::FunctionLabel{static_cast<uint8_t>(1 + 2 * c.depth), 0, 0, ""}.Text();
    const replay::LinkVerdict* l1 = Find(r, endpoint, "L1 exit latency of the path within what the endpoint accepts");
    const replay::LinkVerdict* l0s =
        Find(r, endpoint, "L0s exit latency of each link within what the endpoint accepts");
    ASSERT_NE(l1, nullptr);
    ASSERT_NE(l0s, nullptr);
    EXPECT_EQ(l1->verdict, c.l1) << l1->detail;
    EXPECT_NE(l1->detail.find(c.l1Total), std::string::npos) << l1->detail;
    EXPECT_EQ(l0s->verdict, c.l0s) << l0s->detail;
    // Judged for the endpoint only: ports have no acceptable latency.
    for (const auto& v : r.verdicts) {
      if (v.rule.find("exit latency") != std::string::npos) {
        EXPECT_EQ(v.device, endpoint);
      }
    }
  }
}

// A verdict that the state before the replay already earns is as captured;
// one the replay brings about is the replay's.
TEST(LinkCheck, TellsCapturedVerdictsFromTheReplays) {
  Fixture f;
  f.ep->Poke(kEpDeviceControl, 16, 0x0000);  // captured: 128 bytes below a 256-byte port
  replay::ReplayResult run;
  run.before = sim::TakeSnapshot(*f.board.machine);
  f.ep->Poke(kEpLinkControl, 16, 0x0040);  // the replay leaves the device at ASPM disabled
  run.after = sim::TakeSnapshot(*f.board.machine);
  const replay::CheckReport r = replay::CheckLinks(f.board, run.after, &run);
  const replay::LinkVerdict* payload =
      Find(r, "01:00.0", "Max_Payload_Size the same along the path from the root port");
  const replay::LinkVerdict* aspm = Find(r, "01:00.0", "ASPM the same at both ends");
  const replay::LinkVerdict* clock = Find(r, "01:00.0", "Common Clock Configuration the same at both ends");
  ASSERT_TRUE(payload && aspm && clock);
  EXPECT_EQ(payload->verdict, Verdict::Fail);
  EXPECT_FALSE(payload->introduced);
  EXPECT_EQ(aspm->verdict, Verdict::Fail);
  EXPECT_TRUE(aspm->introduced);
  EXPECT_FALSE(clock->introduced);
  EXPECT_EQ(r.introducedFindings, 1u);

  std::ostringstream text, json;
  replay::PrintCheckText(text, r);
  replay::WriteCheckJson(json, r);
  EXPECT_NE(text.str().find("enables disabled (supports L0s+L1): L1 enabled in the port but not in the device below "
                            "it [introduced by the replay]"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("FAIL (1 of the WARN and FAIL introduced by the replay)"), std::string::npos);
  EXPECT_NE(json.str().find("\"origin\":\"as captured\""), std::string::npos);
  EXPECT_NE(json.str().find("\"introduced\":1"), std::string::npos);
  // Without a replay every verdict is as captured.
  for (const auto& v : replay::CheckLinks(f.board, run.after).verdicts) EXPECT_FALSE(v.introduced) << v.rule;
}

}  // namespace

namespace {

// A multi-function endpoint: function 1 has no L1 PM Substates capability
// and its LTR Mechanism Enable is reserved; function 0's registers control
// the link for both, so function 1's link is judged by them.
TEST(LinkCheck, JudgesTheOtherFunctionsOfADeviceByFunctionZero) {
  Fixture f;
  sim::PcieFunctionConfig ltr;
  ltr.ltrCapability = true;
  sim::PciFunction& fn1 =
      f.board.machine->AddFunction(f.port, sim::MakePcieEndpoint(0, 1, 0x1234, 0x5002, 0x040300, ltr));
  f.board.labels[&fn1] = {1, 0, 1, "audio"};
  fn1.Poke(kEpLinkControl, 16, 0x0042);
  fn1.Poke(kEpDeviceControl, 16, 0x0020);

  auto verdictsOfFunction1 = [&] {
    std::map<std::string, Verdict> out;
    for (const auto& v : replay::CheckLinks(f.board, sim::TakeSnapshot(*f.board.machine)).verdicts) {
      if (v.device == "01:00.1") out[v.rule] = std::max(out[v.rule], v.verdict);
    }
    return out;
  };
  auto v = verdictsOfFunction1();
  EXPECT_EQ(v.at("L1 PM Substates only where both ends support them"), Verdict::Pass);
  EXPECT_EQ(v.at("ASPM L1.2 only with LTR enabled"), Verdict::Pass);
  f.ep->Poke(kEpDeviceControl2, 16, 0x0000);  // function 0 without LTR: the whole device is
  v = verdictsOfFunction1();
  EXPECT_EQ(v.at("ASPM L1.2 only with LTR enabled"), Verdict::Fail);
}

}  // namespace
