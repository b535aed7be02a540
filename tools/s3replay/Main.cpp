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
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/HexImage.h"
#include "tools/s3replay/MachineView.h"
#include "tools/s3replay/Replay.h"
#include "tools/s3replay/Report.h"
#include "tools/s3replay/Script.h"
#include "tools/s3replay/YamlReader.h"

namespace {

using namespace replay;

constexpr int kExitEntryErrors = 1;
constexpr int kExitInputError = 2;  // also a bad command line and an output file that cannot be written
constexpr int kExitInternalError = 3;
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
};

LoadedImage LoadScriptOrImage(const std::string& path, const std::string& tableOption, const std::string& loadOption) {
  LoadedImage out;
  if (EndsWith(path, ".yaml") || EndsWith(path, ".yml")) {
    AssembledScript a = Assemble(LoadScriptFile(path));
    out.image = a.image;
  } else if (EndsWith(path, ".bin")) {
    if (loadOption.empty()) throw InputError(path, 0, "a raw binary needs --load-address, the table's physical address");
    out.image = ReadBinaryFile(path, ParseAddressOption(loadOption, "--load-address"));
  } else {
    out.image = ReadHexImageFile(path);
  }
  if (!tableOption.empty()) out.image.table = ParseAddressOption(tableOption, "--table");
  if (!out.image.table) {
    throw InputError(path, 0, "the image names no table address (no start linear address record); give --table");
  }
  out.table = *out.image.table;
  return out;
}

void WriteFile(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::out) {
  std::ofstream f(path, mode);
  if (!f) throw InputError(path, 0, "cannot write the file");
  f << text;
}

sim::BusLabels BusLabels(const Board& board) {
  sim::BusLabels buses;
  for (const auto& [function, label] : board.labels) buses[function] = label.bus;
  return buses;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Replays a recorded S3 resume script on a modelled board, and assembles and decodes resume-script images."};
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);

  // run
  std::string board, script, table, loadAddress, jsonPath;
  bool trace = false, failOnError = false;
  uint32_t maxInvocations = 100000;
  CLI::App* run = app.add_subcommand("run", "simulate one S3 resume: run every entry once and show what it programmed");
  run->add_option("board", board, "board file (YAML), or an lspci -xxx/-xxxx dump used as a board")->required();
  run->add_option("script", script, "script (.yaml), memory image (.hex) or raw table (.bin)")->required();
  run->add_option("--table", table, "table address (the value of \"VekInit\"); default: from the image or script");
  run->add_option("--load-address", loadAddress, "physical address of a raw binary table");
  run->add_flag("--trace", trace, "print every access, decoded");
  run->add_option("--json", jsonPath, "write the run as JSON Lines to this file ('-': standard output, no text report)");
  run->add_flag("--fail-on-error", failOnError, "exit with status 1 when an entry returned an error");
  bool strict = false;
  run->add_flag("--strict", strict,
                "exit with status 1 also when an entry or the machine has a warning (a handler that found nothing, "
                "a window the module cannot use)");
  run->add_option("--max-invocations", maxInvocations, "stop a table that never wraps after this many entries")
      ->check(CLI::Range(1u, 10000000u));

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
  tree->add_option("--after", afterScript, "replay this script (.yaml, .hex or .bin) and show each changed field as before->after");
  tree->add_option("--table", treeTable, "table address for --after; default: from the image or script");
  tree->add_option("--load-address", treeLoad, "physical address of a raw binary table for --after");
  tree->add_flag("--dot", dot, "print a Graphviz digraph instead of the text tree");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with status 0; every other problem of
    // the command line is a usage error.
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitInputError;
  }

  try {
    if (*run) {
      // The output file is opened first: a run whose report cannot be
      // written is not started.
      std::ofstream jsonFile;
      if (!jsonPath.empty() && jsonPath != "-") {
        jsonFile.open(jsonPath);
        if (!jsonFile) throw InputError(jsonPath, 0, "cannot write the file (--json)");
      }
      Board b = BuildBoard(LoadBoardFile(board));
      for (const auto& note : b.notes) std::cerr << "s3replay: note: " << note << "\n";
      LoadedImage loaded = LoadScriptOrImage(script, table, loadAddress);
      ReplayOptions options;
      options.maxInvocations = maxInvocations;
      ReplayResult result = RunReplay(b, loaded.image, loaded.table, script, options);
      RunContext context{&b, script};
      if (jsonPath == "-") {
        WriteJsonLines(std::cout, context, result);
      } else {
        PrintTextReport(std::cout, context, result, trace);
        if (jsonFile.is_open()) {
          WriteJsonLines(jsonFile, context, result);
          if (!jsonFile.flush()) throw InputError(jsonPath, 0, "cannot write the file (--json)");
        }
      }
      const bool failed = (failOnError || strict) && result.errors;
      const bool warned = strict && (result.warnings || result.machine.HasWarnings());
      return failed || warned ? kExitEntryErrors : 0;
    }
    if (*tree) {
      Board b = BuildBoard(LoadBoardFile(treeBoard));
      for (const auto& note : b.notes) std::cerr << "s3replay: note: " << note << "\n";
      // What the module would see, before the tree shows everything there is.
      const MachineView view = InspectMachine(b);
      std::cerr << "s3replay: note: " << DescribeChipset(view) << "\n";
      for (const auto& n : view.notes) std::cerr << "s3replay: " << (n.warning ? "warning: " : "note: ") << n.text << "\n";
      std::optional<sim::LinkSnapshot> before;
      if (!afterScript.empty()) {
        LoadedImage loaded = LoadScriptOrImage(afterScript, treeTable, treeLoad);
        before = sim::SnapshotLinks(*b.machine);
        ReplayResult result = RunReplay(b, loaded.image, loaded.table, afterScript);
        if (result.errors) std::cerr << "s3replay: note: " << result.errors << " entries returned an error\n";
        if (result.warnings) std::cerr << "s3replay: note: " << result.warnings << " entries have a warning (see run)\n";
      }
      const sim::LinkSnapshot* shown = before ? &*before : nullptr;
      const sim::BusLabels buses = BusLabels(b);
      std::cout << (dot ? sim::RenderDot(*b.machine, shown, &buses) : sim::RenderTree(*b.machine, shown));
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
      if (!binOut.empty()) WriteFile(binOut, std::string(a.table.begin(), a.table.end()), std::ios::out | std::ios::binary);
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
