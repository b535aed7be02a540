// s3replay: replays a recorded S3 resume script on a modelled board and
// shows every access and every register it changed; assembles symbolic
// scripts into memory images and decodes captured images back.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "sim/PciTree.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/DeviceNames.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/HexImage.h"
#include "tools/s3replay/LinkCheck.h"
#include "tools/s3replay/MachineView.h"
#include "tools/s3replay/QemuMachine.h"
#include "tools/s3replay/Replay.h"
#include "tools/s3replay/Report.h"
#include "tools/s3replay/RunDiff.h"
#include "tools/s3replay/Script.h"
#include "tools/s3replay/ScriptGenerator.h"
#include "tools/s3replay/YamlReader.h"

namespace {

using namespace replay;

constexpr int kExitEntryErrors = 1;
constexpr int kExitDifferent = 1;   // diff: the runs end differently
constexpr int kExitInputError = 2;  // also a bad command line and an output file that cannot be written
constexpr int kExitInternalError = 3;
// The policy revision from which the module reads the options record's latency bounds.
constexpr unsigned kLatencyBoundsRevision = 7;
constexpr const char* kVersion = "s3replay 1.1 (JSON Lines schema 1)";

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

uint32_t ParseAddressOption(const std::string& text, const std::string& option) {
  YAML::Node n(text);
  return static_cast<uint32_t>(ParseNumber(n, 0xFFFFFFFFu, "command line", option));
}

// A script (YAML), a HEX image or a raw binary of the table.
struct LoadedImage {
  MemoryImage image;
  uint32_t table = 0;
  size_t entries = 0;  // in the table
};

LoadedImage LoadScriptOrImage(const std::string& path, const std::string& tableOption, const std::string& loadOption) {
  LoadedImage out;
  if (EndsWith(path, ".yaml") || EndsWith(path, ".yml")) {
    const ScriptSpec spec = LoadScriptFile(path);
    out.entries = spec.entries.size();
    AssembledScript a = Assemble(spec);
    out.image = a.image;
  } else if (EndsWith(path, ".bin")) {
    if (loadOption.empty())
      throw InputError(path, 0, "a raw binary needs --load-address, the table's physical address");
    out.image = ReadBinaryFile(path, ParseAddressOption(loadOption, "--load-address"));
  } else {
    out.image = ReadHexImageFile(path);
  }
  if (!tableOption.empty()) out.image.table = ParseAddressOption(tableOption, "--table");
  if (!out.image.table) {
    throw InputError(path, 0, "the image names no table address (no start linear address record); give --table");
  }
  out.table = *out.image.table;
  // An image whose table runs past what it holds would replay zeros where
  // the entries are missing: refused, as dis refuses it.
  if (!EndsWith(path, ".yaml") && !EndsWith(path, ".yml"))
    out.entries = Disassemble(out.image, out.table, path).entries.size();
  return out;
}

// --entry indices the table does not have.
void RefuseEntriesOutside(const TraceFilter& filter, const LoadedImage& loaded, const std::string& script) {
  for (const auto& r : filter.entries) {
    if (r.first < loaded.entries && r.last < loaded.entries) continue;
    throw InputError(
        "command line", 0,
        "--entry " + std::to_string(r.first) + (r.last != r.first ? "-" + std::to_string(r.last) : "") + ": " + script +
            " has " + std::to_string(loaded.entries) +
            (loaded.entries == 1 ? " entry (0)" : " entries (0 to " + std::to_string(loaded.entries - 1) + ")"));
  }
}

void WriteFile(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::out) {
  std::ofstream f(path, mode);
  if (!f) throw InputError(path, 0, "cannot write the file");
  f << text;
}

// A --json output file, opened before any work: a run whose report cannot
// be written is not started. '-' (standard output) and no option open none.
std::ofstream OpenJsonOutput(const std::string& path) {
  std::ofstream f;
  if (path.empty() || path == "-") return f;
  f.open(path);
  if (!f) throw InputError(path, 0, "cannot write the file (--json)");
  return f;
}

void FinishJsonOutput(std::ofstream& f, const std::string& path) {
  if (f.is_open() && !f.flush()) throw InputError(path, 0, "cannot write the file (--json)");
}

// A function by the address the board's firmware gave it ("01:00.0").
const sim::PciFunction* FindByLabel(const Board& board, const std::string& text) {
  for (const auto& [function, label] : board.labels) {
    if (label.Text() == text) return function;
  }
  throw InputError("command line", 0,
                   "--root: no function " + text + " on the board (give BUS:DEV.FN as the tree shows it)");
}

Board LoadBoard(const std::string& path) {
  Board b = BuildBoard(LoadBoardFile(path));
  for (const auto& note : b.notes) std::cerr << "s3replay: note: " << note << "\n";
  NameUnnamedFunctions(b);
  return b;
}

bool OnOff(const std::string& text, const std::string& option) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw InputError("command line", 0, option + ": '" + text + "' is not on or off");
}

// The verdict --fail-on names: a link check at or above it fails the
// command; without the option no verdict does.
struct FailOnThreshold {
  bool given = false;
  Verdict verdict = Verdict::Fail;
  bool ReachedBy(Verdict worst) const { return given && worst >= verdict; }
};

FailOnThreshold ParseFailOnOption(const std::string& text) {
  if (text.empty()) return {};
  return {true, ParseFailOn(text)};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Replays a recorded S3 resume script on a modelled board, and assembles and decodes resume-script images."};
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);

  // run
  std::string board, script, table, loadAddress, jsonPath;
  bool trace = false, failOnError = false, noCollapse = false;
  std::vector<std::string> traceEntries, traceFunctions, traceKinds;
  uint32_t maxInvocations = 100000;
  CLI::App* run = app.add_subcommand("run", "simulate one S3 resume: run every entry once and show what it programmed");
  run->add_option("board", board, "board file (YAML), or an lspci -xxx/-xxxx dump used as a board")->required();
  run->add_option("script", script, "script (.yaml), memory image (.hex) or raw table (.bin)")->required();
  run->add_option("--table", table, "table address (the value of \"VekInit\"); default: from the image or script");
  run->add_option("--load-address", loadAddress, "physical address of a raw binary table");
  run->add_flag("--trace", trace,
                "print every access, decoded; consecutive reads of one register as one line with a count");
  run->add_option("--entry", traceEntries,
                  "trace only these entries: an index as the report numbers them (from 0) or a range such as 2-5 "
                  "(repeatable; implies --trace)");
  run->add_option(
      "--function", traceFunctions,
      "trace only configuration accesses of this function, bus:device.function (repeatable; implies --trace)");
  run->add_option("--kind", traceKinds,
                  "trace only this access kind: mmio-read, mmio-write, io-read, mem-read, mem-write, read, write "
                  "(repeatable; implies --trace)");
  run->add_flag("--no-collapse", noCollapse, "trace every read of a poll on its own line");
  run->add_option("--json", jsonPath,
                  "write the run as JSON Lines to this file ('-': standard output, no text report)");
  run->add_flag("--fail-on-error", failOnError, "exit with status 1 when an entry returned an error");
  bool strict = false;
  run->add_flag("--strict", strict,
                "exit with status 1 also when an entry returned an error or has a warning (devices left out, a "
                "device that never answered), or the machine has one (a window the module cannot use)");
  run->add_option("--max-invocations", maxInvocations, "stop a table that never wraps after this many entries")
      ->check(CLI::Range(1u, 10000000u));
  bool runCheck = false;
  std::string failOn;
  run->add_flag("--check", runCheck, "after the replay, judge every link of the final state (as 'check' does)");
  run->add_option("--fail-on", failOn, "with --check: exit with status 1 when a verdict is this bad (FAIL or WARN)");

  // asm
  std::string asmScript, hexOut, binOut;
  bool quiet = false;
  CLI::App* as = app.add_subcommand("asm", "assemble a symbolic script into a memory image with a listing");
  as->add_option("script", asmScript, "script (YAML)")->required();
  as->add_option("-o,--output", hexOut, "HEX image of the table and its records");
  as->add_option("--bin", binOut, "raw binary of the table alone");
  as->add_flag("-q,--quiet", quiet, "no listing");

  // dis
  std::string image, disOut, disTable, disLoad;
  CLI::App* dis = app.add_subcommand("dis", "decode a captured memory image into the symbolic script");
  dis->add_option("image", image, "memory image (.hex) or raw table (.bin)")->required();
  dis->add_option("--table", disTable, "table address; default: the image's start address record");
  dis->add_option("--load-address", disLoad, "physical address of a raw binary table");
  dis->add_option("-o,--output", disOut, "script to write (default: standard output)");

  // tree
  std::string treeBoard, afterScript, treeTable, treeLoad;
  bool dot = false;
  CLI::App* tree = app.add_subcommand("tree", "show the board's PCI hierarchy and each link's power-management state");
  tree->add_option("board", treeBoard, "board file (YAML), or an lspci -xxx/-xxxx dump used as a board")->required();
  tree->add_option("--after", afterScript,
                   "replay this script (.yaml, .hex or .bin) and show each changed field as before->after");
  tree->add_option("--table", treeTable, "table address for --after; default: from the image or script");
  tree->add_option("--load-address", treeLoad, "physical address of a raw binary table for --after");
  tree->add_flag("--dot", dot, "print a Graphviz digraph instead of the text tree");
  std::string treeRoot;
  tree->add_option("--root", treeRoot, "draw only the subtree of this function (BUS:DEV.FN as the board numbers it)");

  // script
  std::string scriptBoard, scriptOut, aspm = "auto", l1ss = "all", ltr = "on", obff = "off", scriptTable, appendFile;
  unsigned policyRevision = 7;
  CLI::App* gen = app.add_subcommand("script", "write the resume script a recorder would have written for the board");
  gen->add_option("board", scriptBoard, "board file (YAML), or an lspci -xxx/-xxxx dump used as a board")->required();
  gen->add_option("-o,--output", scriptOut, "script to write (default: standard output)");
  CLI::Option* aspmOption = gen->add_option("--aspm", aspm, "ASPM policy: auto, off, l0s, l1, l0s-l1 (default auto)");
  CLI::Option* l1ssOption = gen->add_option("--l1ss", l1ss, "L1 PM Substates (series B): off, 1, 2, all (default all)");
  CLI::Option* ltrOption = gen->add_option("--ltr", ltr, "LTR mechanism: on or off (default on)");
  bool asCaptured = false;
  gen->add_flag("--as-captured", asCaptured,
                "each port's ASPM, L1 PM Substates and LTR as the machine holds them, as far as a port-pm entry "
                "can say it (instead of --aspm, --l1ss, --ltr)")
      ->excludes(aspmOption)
      ->excludes(l1ssOption)
      ->excludes(ltrOption);
  gen->add_option("--obff", obff, "OBFF by WAKE#: on or off (default off)");
  gen->add_option("--policy-revision", policyRevision, "recorded policy revision (default 7)")
      ->check(CLI::Range(0u, 255u));
  gen->add_option("--table", scriptTable, "table address (default: the start of the board's first RAM region)");
  gen->add_option("--append", appendFile, "YAML file of hda-verb and sideband-rmw entries to append");

  // check
  std::string checkBoard, checkScript, checkJson, checkFailOn, checkTable, checkLoad;
  CLI::App* check = app.add_subcommand(
      "check", "judge every PCI Express link: after replaying the script, or as the board holds it without one");
  check->add_option("board", checkBoard, "board file (YAML), or an lspci -xxx/-xxxx dump used as a board")->required();
  check->add_option("script", checkScript,
                    "script (.yaml, .hex or .bin); without one the board's state is judged as it is");
  check->add_option("--json", checkJson,
                    "write the verdicts as JSON Lines to this file ('-': standard output, no text)");
  check->add_option("--fail-on", checkFailOn, "exit with status 1 when a verdict is this bad (FAIL or WARN)");
  check->add_option("--table", checkTable, "table address; default: from the image or script");
  check->add_option("--load-address", checkLoad, "physical address of a raw binary table");

  // diff
  std::vector<std::string> diffInputs;
  std::string diffJson;
  CLI::App* diff = app.add_subcommand(
      "diff",
      "compare how two runs leave the machine, register by register: two runs' JSON Lines (2 inputs), two scripts on "
      "one board (3) or a script on each of two boards (4); exit status 1 when they end differently");
  diff->add_option(
          "inputs", diffInputs,
          "A.jsonl B.jsonl (two runs' --json output), BOARD SCRIPT_A SCRIPT_B, or BOARD_A SCRIPT_A BOARD_B SCRIPT_B")
      ->required()
      // At most 4 is counted below: CLI11 shows a bounded count as its lower bound alone.
      ->expected(2, CLI::detail::expected_max_vector_size)
      ->option_text("FILE FILE [FILE [FILE]] REQUIRED");
  diff->add_option("--json", diffJson,
                   "write the differences as JSON Lines to this file ('-': standard output, no text)");

  // qemu
  std::string qemuBoard;
  CLI::App* qemu = app.add_subcommand("qemu", "print QEMU -device arguments for a q35 machine of the board's shape");
  qemu->add_option("board", qemuBoard, "board file (YAML), or an lspci -xxx/-xxxx dump used as a board")->required();

  // A first word that is no option and no command is named as such, not
  // taken for a missing command.
  if (argc > 1 && argv[1][0] != '-') {
    std::string known;
    bool found = false;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      found = found || sub->get_name() == argv[1];
      known += (known.empty() ? "" : ", ") + sub->get_name();
    }
    if (!found) {
      std::cerr << "s3replay: error: unknown command '" << argv[1] << "' (the commands are " << known
                << "; s3replay --help)\n";
      return kExitInputError;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Every other problem of the command line is a usage error, reported
    // as every other error is.
    std::cerr << "s3replay: error: command line: " << e.what() << " (s3replay " << (argc > 1 ? argv[1] : "")
              << " --help)\n";
    return kExitInputError;
  }

  try {
    if (*run) {
      if (!failOn.empty() && !runCheck) throw InputError("command line", 0, "--fail-on needs --check");
      const FailOnThreshold threshold = ParseFailOnOption(failOn);
      TextOptions text;
      text.filter = ParseTraceFilter(traceEntries, traceFunctions, traceKinds);
      text.trace = trace || !text.filter.Empty();
      text.collapse = !noCollapse;
      std::ofstream jsonFile = OpenJsonOutput(jsonPath);
      Board b = LoadBoard(board);
      LoadedImage loaded = LoadScriptOrImage(script, table, loadAddress);
      RefuseEntriesOutside(text.filter, loaded, script);
      ReplayOptions options;
      options.maxInvocations = maxInvocations;
      options.keepConfigWrites = runCheck;  // the link check reads the replay's configuration writes
      RunContext context{&b, script};
      // Both reports are written as the run goes: nothing of it is kept.
      std::ostream& jsonOut = jsonPath == "-" ? std::cout : jsonFile;
      std::optional<TextReportWriter> textWriter;
      std::optional<JsonLinesWriter> jsonWriter;
      std::vector<ReplaySink*> sinks;
      if (jsonPath != "-") sinks.push_back(&textWriter.emplace(std::cout, context, text));
      if (!jsonPath.empty()) sinks.push_back(&jsonWriter.emplace(jsonOut, context, text.filter));
      SinkGroup group(sinks);
      ReplayResult result = RunReplay(b, loaded.image, loaded.table, script, options, &group);
      if (textWriter) textWriter->Finish(result);
      if (jsonWriter) jsonWriter->Finish(result);
      FinishJsonOutput(jsonFile, jsonPath);
      bool checkFailed = false;
      if (runCheck) {
        const CheckReport report = CheckLinks(b, result.after, &result);
        if (jsonPath == "-") {
          WriteCheckJson(std::cout, report);
        } else {
          PrintCheckText(std::cout, report);
          if (jsonFile.is_open()) {
            WriteCheckJson(jsonFile, report);
            FinishJsonOutput(jsonFile, jsonPath);
          }
        }
        checkFailed = threshold.ReachedBy(report.Worst());
      }
      const bool failed = (failOnError || strict) && result.errors;
      const bool warned = strict && (result.warnings || result.machine.HasWarnings());
      return failed || warned || checkFailed ? kExitEntryErrors : 0;
    }
    if (*qemu) {
      const QemuMachine machine = QemuMachineOf(LoadBoard(qemuBoard));
      for (const auto& note : machine.notes) std::cerr << "s3replay: note: " << note << "\n";
      std::cout << machine.CommandLine() << "\n";
      return 0;
    }
    if (*gen) {
      Board b = LoadBoard(scriptBoard);
      ScriptPolicy policy;
      policy.aspmSetting = ParseAspmPolicy(aspm);
      policy.l1SubstatesMode = ParseL1ssPolicy(l1ss);
      policy.ltr = OnOff(ltr, "--ltr");
      policy.obff = OnOff(obff, "--obff");
      policy.policyRevision = static_cast<uint8_t>(policyRevision);
      if (!scriptTable.empty()) policy.table = ParseAddressOption(scriptTable, "--table");
      policy.appendFile = appendFile;
      policy.asCaptured = asCaptured;
      if (asCaptured && policy.policyRevision < kLatencyBoundsRevision) {
        throw InputError("command line", 0,
                         "--as-captured needs --policy-revision 7 or more: below 7 the module ignores the latency "
                         "bounds that carry the captured LTR latencies");
      }
      const GeneratedScript generated = GenerateScript(b, policy);
      for (const auto& w : generated.warnings) std::cerr << "s3replay: warning: " << w << "\n";
      if (scriptOut.empty()) {
        std::cout << generated.text;
      } else {
        WriteFile(scriptOut, generated.text);
      }
      return 0;
    }
    if (*check) {
      const FailOnThreshold threshold = ParseFailOnOption(checkFailOn);
      std::ofstream jsonFile = OpenJsonOutput(checkJson);
      Board b = LoadBoard(checkBoard);
      CheckReport report;
      if (checkScript.empty()) {
        report = CheckLinks(b, sim::TakeSnapshot(*b.machine));
      } else {
        LoadedImage loaded = LoadScriptOrImage(checkScript, checkTable, checkLoad);
        CountingSink counting;  // the check needs the configuration writes and the state, not every access
        ReplayOptions keepWrites;
        keepWrites.keepConfigWrites = true;
        ReplayResult result = RunReplay(b, loaded.image, loaded.table, checkScript, keepWrites, &counting);
        if (result.errors) std::cerr << "s3replay: note: " << result.errors << " entries returned an error\n";
        report = CheckLinks(b, result.after, &result);
      }
      if (checkJson == "-") {
        WriteCheckJson(std::cout, report);
      } else {
        PrintCheckText(std::cout, report);
        if (jsonFile.is_open()) {
          WriteCheckJson(jsonFile, report);
          FinishJsonOutput(jsonFile, checkJson);
        }
      }
      return threshold.ReachedBy(report.Worst()) ? kExitEntryErrors : 0;
    }
    if (*diff) {
      std::ofstream jsonFile = OpenJsonOutput(diffJson);
      if (diffInputs.size() > 4) {
        throw InputError("command line", 0,
                         "diff takes 2 inputs (A.jsonl B.jsonl), 3 (BOARD SCRIPT_A SCRIPT_B) or 4 (BOARD_A SCRIPT_A "
                         "BOARD_B SCRIPT_B)");
      }
      std::vector<RegisterDifference> differences;
      std::string nameA, nameB;
      if (diffInputs.size() == 2) {
        nameA = diffInputs[0];
        nameB = diffInputs[1];
        std::ifstream a(nameA), bIn(nameB);
        if (!a) throw InputError(nameA, 0, "cannot read the file");
        if (!bIn) throw InputError(nameB, 0, "cannot read the file");
        differences = DiffJsonLines(a, nameA, bIn, nameB);
      } else {
        const bool oneBoard = diffInputs.size() == 3;
        const std::string boardA = diffInputs[0], scriptA = diffInputs[1];
        const std::string boardB = oneBoard ? diffInputs[0] : diffInputs[2];
        const std::string scriptB = oneBoard ? diffInputs[2] : diffInputs[3];
        nameA = boardA + " " + scriptA;
        nameB = boardB + " " + scriptB;
        Board a = LoadBoard(boardA);
        Board bb = LoadBoard(boardB);
        LoadedImage la = LoadScriptOrImage(scriptA, "", "");
        LoadedImage lb = LoadScriptOrImage(scriptB, "", "");
        CountingSink counting;  // the differences are in the states, not in the accesses
        ReplayResult ra = RunReplay(a, la.image, la.table, scriptA, {}, &counting);
        ReplayResult rb = RunReplay(bb, lb.image, lb.table, scriptB, {}, &counting);
        differences = DiffRuns(a, ra, bb, rb);
      }
      if (diffJson == "-") {
        WriteDiffJson(std::cout, differences);
      } else {
        PrintDiffText(std::cout, differences, nameA, nameB);
        if (jsonFile.is_open()) {
          WriteDiffJson(jsonFile, differences);
          FinishJsonOutput(jsonFile, diffJson);
        }
      }
      // As diff(1): 1 when the runs end differently, 0 when they end the same.
      return differences.empty() ? 0 : kExitDifferent;
    }
    if (*tree) {
      Board b = LoadBoard(treeBoard);
      // What the module would see, before the tree shows everything there is.
      const MachineView view = InspectMachine(b);
      std::cerr << "s3replay: note: " << DescribeChipset(view) << "\n";
      for (const auto& n : view.notes)
        std::cerr << "s3replay: " << (n.warning ? "warning: " : "note: ") << n.text << "\n";
      sim::TreeDecorations decorations;
      decorations.names = NameFunctions(*b.machine);
      for (const auto& [function, label] : b.labels) decorations.addresses[function] = label.Text();
      if (!treeRoot.empty()) decorations.root = FindByLabel(b, treeRoot);
      std::optional<sim::LinkSnapshot> before;
      std::optional<ReplayResult> result;
      if (!afterScript.empty()) {
        LoadedImage loaded = LoadScriptOrImage(afterScript, treeTable, treeLoad);
        before = sim::SnapshotLinks(*b.machine);
        CountingSink counting;  // the tree needs the state and the link check's configuration writes
        ReplayOptions keepWrites;
        keepWrites.keepConfigWrites = true;
        result = RunReplay(b, loaded.image, loaded.table, afterScript, keepWrites, &counting);
        if (result->errors) std::cerr << "s3replay: note: " << result->errors << " entries returned an error\n";
        if (result->warnings)
          std::cerr << "s3replay: note: " << result->warnings << " entries have a warning (see run)\n";
        for (size_t i = 0; i < result->before.functions.size() && i < result->after.functions.size(); ++i) {
          if (result->before.functions[i].config != result->after.functions[i].config) {
            decorations.changed.insert(result->after.functions[i].function);
          }
        }
      }
      // Links are judged in the state drawn: after the replay, or as found.
      const sim::MachineSnapshot state = result ? result->after : sim::TakeSnapshot(*b.machine);
      const CheckReport report = CheckLinks(b, state, result ? &*result : nullptr);
      for (const auto& v : report.verdicts) {
        if (v.device.empty() || v.verdict == Verdict::Pass) continue;
        const sim::PciFunction* below = FindByLabel(b, v.device);
        (v.verdict == Verdict::Fail ? decorations.failingLinks : decorations.warningLinks).insert(below);
        auto& rules = decorations.linkRules[below];
        rules.push_back(std::string(VerdictName(v.verdict)) + ": " + v.rule);
        // The values too, where they fit beside the edge.
        constexpr size_t kDetailWidth = 72;
        if (v.detail.size() <= kDetailWidth) rules.push_back(v.detail);
      }
      // The graph's title: board, script, and the check's own summary line.
      const std::string boardName = b.spec.name.empty() ? b.spec.file : b.spec.name;
      decorations.title.push_back(
          boardName +
          (afterScript.empty() ? ", as found" : " after " + afterScript.substr(afterScript.find_last_of('/') + 1)));
      std::ostringstream checkText;
      PrintCheckText(checkText, report);
      const std::string summary = checkText.str();
      decorations.title.push_back(summary.substr(summary.rfind('\n', summary.size() - 2) + 1,
                                                 summary.size() - summary.rfind('\n', summary.size() - 2) - 2));
      const sim::LinkSnapshot* shown = before ? &*before : nullptr;
      std::cout << (dot ? sim::RenderDot(*b.machine, shown, &decorations)
                        : sim::RenderTree(*b.machine, shown, &decorations));
      return 0;
    }
    if (*as) {
      AssembledScript a = Assemble(LoadScriptFile(asmScript));
      // A raw binary holds the table alone; records would be lost from it.
      if (!binOut.empty() && !a.recordLines.empty()) {
        throw InputError(asmScript, a.recordLines.front(),
                         "--bin writes the table alone, and this script has " + std::to_string(a.recordLines.size()) +
                             (a.recordLines.size() == 1 ? " record" : " records") +
                             " outside it that a replay of the binary would not find; write a HEX image with -o");
      }
      if (!hexOut.empty()) WriteFile(hexOut, WriteHexImage(a.image));
      if (!binOut.empty())
        WriteFile(binOut, std::string(a.table.begin(), a.table.end()), std::ios::out | std::ios::binary);
      if (hexOut.empty() && binOut.empty()) std::cout << WriteHexImage(a.image);
      if (!quiet) {
        std::ostream& listing = hexOut.empty() && binOut.empty() ? std::cerr : std::cout;
        for (const auto& line : a.listing) listing << line << "\n";
      }
      return 0;
    }
    if (*dis) {
      LoadedImage loaded = LoadScriptOrImage(image, disTable, disLoad);
      ScriptSpec spec = Disassemble(loaded.image, loaded.table, image);
      std::ostringstream text;
      WriteScriptYaml(spec, text);
      if (disOut.empty()) {
        std::cout << text.str();
      } else {
        WriteFile(disOut, text.str());
      }
      return 0;
    }
  } catch (const InputError& e) {
    std::cerr << "s3replay: error: " << e.what() << "\n";
    return kExitInputError;
  } catch (const std::exception& e) {
    std::cerr << "s3replay: internal error: " << e.what() << "\n";
    return kExitInternalError;
  }
  return 0;
}
