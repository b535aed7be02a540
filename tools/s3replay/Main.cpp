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
#include "tools/s3replay/Replay.h"
#include "tools/s3replay/Report.h"
#include "tools/s3replay/Script.h"
#include "tools/s3replay/YamlReader.h"

namespace {

using namespace replay;

constexpr int kExitEntryErrors = 1;
constexpr int kExitInputError = 2;
constexpr int kExitInternalError = 3;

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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Replays a recorded S3 resume script on a modelled board, and assembles and decodes resume-script images."};
  app.require_subcommand(1);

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
  run->add_flag("--trace", trace, "print every access, decoded; consecutive reads of one register as one line with a count");
  run->add_option("--entry", traceEntries, "trace only these entries: an index or a range such as 2-5 (repeatable; implies --trace)");
  run->add_option("--function", traceFunctions, "trace only configuration accesses of this function, bus:device.function (repeatable; implies --trace)");
  run->add_option("--kind", traceKinds, "trace only this access kind: mmio-read, mmio-write, io-read, mem-read, mem-write, read, write (repeatable; implies --trace)");
  run->add_flag("--no-collapse", noCollapse, "trace every read of a poll on its own line");
  run->add_option("--json", jsonPath, "write the run as JSON Lines to this file ('-': standard output, no text report)");
  run->add_flag("--fail-on-error", failOnError, "exit with status 1 when an entry returned an error");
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

  CLI11_PARSE(app, argc, argv);

  try {
    if (*run) {
      Board b = BuildBoard(LoadBoardFile(board));
      for (const auto& note : b.notes) std::cerr << "s3replay: note: " << note << "\n";
      LoadedImage loaded = LoadScriptOrImage(script, table, loadAddress);
      ReplayOptions options;
      options.maxInvocations = maxInvocations;
      RunContext context{&b, script};
      TextOptions text;
      text.filter = ParseTraceFilter(traceEntries, traceFunctions, traceKinds);
      text.trace = trace || !text.filter.Empty();
      text.collapse = !noCollapse;
      // Both reports are written as the run goes: nothing of it is kept.
      std::ofstream jsonFile;
      if (!jsonPath.empty() && jsonPath != "-") {
        jsonFile.open(jsonPath);
        if (!jsonFile) throw InputError(jsonPath, 0, "cannot write the file");
      }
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
      return failOnError && result.errors ? kExitEntryErrors : 0;
    }
    if (*tree) {
      Board b = BuildBoard(LoadBoardFile(treeBoard));
      for (const auto& note : b.notes) std::cerr << "s3replay: note: " << note << "\n";
      std::optional<sim::LinkSnapshot> before;
      if (!afterScript.empty()) {
        LoadedImage loaded = LoadScriptOrImage(afterScript, treeTable, treeLoad);
        before = sim::SnapshotLinks(*b.machine);
        CountingSink counting;  // the tree needs the registers afterwards, not the accesses
        ReplayResult result = RunReplay(b, loaded.image, loaded.table, afterScript, {}, &counting);
        if (result.errors) std::cerr << "s3replay: note: " << result.errors << " entries returned an error\n";
      }
      const sim::LinkSnapshot* shown = before ? &*before : nullptr;
      std::cout << (dot ? sim::RenderDot(*b.machine, shown) : sim::RenderTree(*b.machine, shown));
      return 0;
    }
    if (*as) {
      AssembledScript a = Assemble(LoadScriptFile(asmScript));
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
