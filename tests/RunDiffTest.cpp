// diff between two runs: nothing for a run against itself, exactly the
// registers that end differently for two scripts, and the same answer from
// the runs' JSON Lines as from the replays themselves.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Report.h"
#include "tools/s3replay/RunDiff.h"
#include "tools/s3replay/Script.h"

namespace {

const std::string kSource = REPLAY_SOURCE_DIR;

struct Replayed {
  replay::Board board;
  replay::ReplayResult result;
  std::string json;
};

Replayed Replay(const std::string& board, const std::string& scriptText) {
  Replayed r{replay::BuildBoard(replay::LoadBoardFile(board)), {}, {}};
  const replay::AssembledScript a = replay::Assemble(replay::ParseScript(scriptText, "script.yaml"));
  r.result = replay::RunReplay(r.board, a.image, *a.image.table, "script.yaml");
  std::ostringstream json;
  replay::WriteJsonLines(json, replay::RunContext{&r.board, "script.yaml"}, r.result);
  r.json = json.str();
  return r;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RunDiff, ARunAgainstItselfShowsNothing) {
  const std::string board = kSource + "/examples/laptop-series-b.board.yaml";
  const std::string script = ReadText(kSource + "/examples/laptop-series-b.script.yaml");
  Replayed a = Replay(board, script), b = Replay(board, script);
  EXPECT_TRUE(replay::DiffRuns(a.board, a.result, b.board, b.result).empty());
  std::istringstream ja(a.json), jb(b.json);
  EXPECT_TRUE(replay::DiffJsonLines(ja, "a", jb, "b").empty());
}

TEST(RunDiff, TwoScriptsDifferInExactlyTheRegistersTheyEndDifferently) {
  const std::string board = kSource + "/examples/laptop-series-b.board.yaml";
  const std::string script = ReadText(kSource + "/examples/laptop-series-b.script.yaml");
  // The second root port's policy forced to ASPM off instead of automatic
  // (which gives L1 there): only that link's ASPM Control and the port's
  // chipset-private clock-request bits of L1 end differently.
  std::string edited = script;
  const std::string second = "    RootPortFunction: 1\n    AspmSetting: 4\n";
  const size_t at = edited.find(second);
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, second.size(), "    RootPortFunction: 1\n    AspmSetting: 0\n");
  Replayed a = Replay(board, script), b = Replay(board, edited);
  const auto diff = replay::DiffRuns(a.board, a.result, b.board, b.result);
  std::vector<std::string> got;
  for (const auto& d : diff) got.push_back(d.location + " " + d.name);
  const std::vector<std::string> expected = {"00:1c.1 Link Control", "00:1c.1 root-port private 0x420",
                                             "02:00.0 Link Control"};
  EXPECT_EQ(got, expected);
  ASSERT_FALSE(diff.empty());
  ASSERT_EQ(diff[0].fields.size(), 1u);
  EXPECT_EQ(diff[0].fields[0].field, "ASPM Control");
  EXPECT_EQ(diff[0].fields[0].before, "L1");
  EXPECT_EQ(diff[0].fields[0].after, "disabled");
  // The JSON Lines of the two runs give the same registers and fields.
  std::istringstream ja(a.json), jb(b.json);
  const auto fromJson = replay::DiffJsonLines(ja, "a", jb, "b");
  ASSERT_EQ(fromJson.size(), diff.size());
  for (const auto& d : diff) {
    bool found = false;
    for (const auto& j : fromJson) {
      if (j.location != d.location || j.offset != d.offset) continue;
      found = true;
      EXPECT_EQ(j.a, d.a);
      EXPECT_EQ(j.b, d.b);
      ASSERT_EQ(j.fields.size(), d.fields.size());
      for (size_t i = 0; i < d.fields.size(); ++i) EXPECT_EQ(j.fields[i].after, d.fields[i].after);
    }
    EXPECT_TRUE(found) << d.location << " " << d.name;
  }
}

}  // namespace
