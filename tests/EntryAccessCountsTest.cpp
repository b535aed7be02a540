// The bundled machines' scripts on the module this executable links (the
// default one in module_tests, the hardened one in hardened_module_tests):
// every entry runs (the hardened checks refuse none of a genuine
// recording), and the accesses each entry type makes are printed, so that
// the cost of the checks can be read beside the default figures
// (docs/security.md quotes them).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "include/Hardening.h"
#include "tests/CaseNames.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Replay.h"
#include "tools/s3replay/Script.h"

namespace {

const std::string kSource = REPLAY_SOURCE_DIR;

struct TypeFigures {
  uint64_t entries = 0;
  uint64_t accesses = 0;
};

class EntryAccessCounts : public ::testing::TestWithParam<const char*> {};

TEST_P(EntryAccessCounts, EveryEntryRunsAndItsAccessesArePrinted) {
  const std::string name = GetParam();
  replay::Board board = replay::BuildBoard(replay::LoadBoardFile(kSource + "/examples/" + name + ".board.yaml"));
  const replay::AssembledScript script =
      replay::Assemble(replay::LoadScriptFile(kSource + "/examples/" + name + ".script.yaml"));
  const replay::ReplayResult r = replay::RunReplay(board, script.image, *script.image.table, name);
  ASSERT_TRUE(r.wrapped);

  std::map<uint32_t, TypeFigures> byType;
  for (const replay::EntryResult& e : r.entries) {
    EXPECT_NE(e.status, EFI_SECURITY_VIOLATION) << name << " entry " << e.index << " (type " << e.type << ")";
    byType[e.type].entries += 1;
    byType[e.type].accesses += e.accessCount;
  }
  for (const auto& [type, f] : byType) {
    std::printf("%s module, %s: type %u: %llu entries, %llu accesses, %.1f per entry\n",
                HardenedBuild ? "hardened" : "default", name.c_str(), type, static_cast<unsigned long long>(f.entries),
                static_cast<unsigned long long>(f.accesses),
                static_cast<double>(f.accesses) / static_cast<double>(f.entries));
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, EntryAccessCounts,
                         ::testing::Values("laptop-series-b", "desktop-series-a", "captured-laptop"),
                         [](const auto& info) { return bench::CaseIdentifier(info.param); });

}  // namespace
