#include "tools/s3replay/RunDiff.h"

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "tools/s3replay/Diagnostics.h"

namespace replay {

namespace {

// The registers of one function that either run changed and that end differently.
void DiffFunction(const FunctionLabel& label, const sim::FunctionSnapshot& beforeA, const sim::FunctionSnapshot& afterA,
                  const sim::FunctionSnapshot& beforeB, const sim::FunctionSnapshot& afterB,
                  std::vector<RegisterDifference>& out) {
  const RegisterMap map(beforeA);
  uint32_t offset = 0;
  while (offset < afterA.config.size()) {
    const bool touched =
        beforeA.config[offset] != afterA.config[offset] || beforeB.config[offset] != afterB.config[offset];
    if (!touched || afterA.config[offset] == afterB.config[offset]) {
      ++offset;
      continue;
    }
    RegisterDifference d;
    d.space = "config";
    d.location = label.Text();
    d.locationName = label.name;
    const ConfigRegisterAt reg = LocateConfigRegister(map, offset, label.bus);
    d.offset = reg.offset;
    d.width = reg.width;
    d.name = reg.name;
    d.a = ReadConfigImage(afterA.config, d.offset, d.width);
    d.b = ReadConfigImage(afterB.config, d.offset, d.width);
    if (reg.info) d.fields = DecodeFieldChanges(*reg.info, d.a, d.b);
    out.push_back(d);
    offset = d.offset + d.width / 8;
  }
}

std::string RouteName(uint8_t route) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "sideband route 0x%02X", route);
  return buf;
}

}  // namespace

std::vector<RegisterDifference> DiffRuns(const Board& boardA, const ReplayResult& a, const Board& boardB,
                                         const ReplayResult& b) {
  std::vector<RegisterDifference> out;
  std::map<std::string, size_t> inB;
  for (size_t i = 0; i < b.after.functions.size(); ++i) inB[boardB.LabelOf(b.after.functions[i].function).Text()] = i;
  std::set<std::string> matched;
  for (size_t i = 0; i < a.after.functions.size() && i < a.before.functions.size(); ++i) {
    const FunctionLabel label = boardA.LabelOf(a.after.functions[i].function);
    auto it = inB.find(label.Text());
    if (it == inB.end() || it->second >= b.before.functions.size()) {
      RegisterDifference d;
      d.space = "config";
      d.location = label.Text();
      d.locationName = label.name;
      d.name = "(function only in run A)";
      out.push_back(d);
      continue;
    }
    matched.insert(label.Text());
    DiffFunction(label, a.before.functions[i], a.after.functions[i], b.before.functions[it->second],
                 b.after.functions[it->second], out);
  }
  for (const auto& [text, i] : inB) {
    if (matched.count(text)) continue;
    RegisterDifference d;
    d.space = "config";
    d.location = text;
    d.locationName = boardB.LabelOf(b.after.functions[i].function).name;
    d.name = "(function only in run B)";
    out.push_back(d);
  }
  const size_t chipsetSize = std::min(a.after.chipset.size(), b.after.chipset.size());
  for (uint32_t offset = 0; offset + 4 <= chipsetSize; offset += 4) {
    const bool touched = a.before.Chipset32(offset) != a.after.Chipset32(offset) ||
                         b.before.Chipset32(offset) != b.after.Chipset32(offset);
    if (!touched || a.after.Chipset32(offset) == b.after.Chipset32(offset)) continue;
    RegisterDifference d;
    d.space = "chipset";
    d.location = "chipset";
    d.offset = offset;
    d.name = ChipsetRegisterName(offset);
    d.a = a.after.Chipset32(offset);
    d.b = b.after.Chipset32(offset);
    out.push_back(d);
  }
  auto valueIn = [](const std::map<std::pair<uint8_t, uint32_t>, uint32_t>& m, std::pair<uint8_t, uint32_t> key) {
    auto it = m.find(key);
    return it == m.end() ? 0u : it->second;
  };
  std::set<std::pair<uint8_t, uint32_t>> keys;
  for (const auto& [k, v] : a.after.sideband) keys.insert(k);
  for (const auto& [k, v] : b.after.sideband) keys.insert(k);
  for (const auto& k : keys) {
    const uint32_t va = valueIn(a.after.sideband, k), vb = valueIn(b.after.sideband, k);
    const bool touched = va != valueIn(a.before.sideband, k) || vb != valueIn(b.before.sideband, k);
    if (!touched || va == vb) continue;
    RegisterDifference d;
    d.space = "sideband";
    d.location = RouteName(k.first);
    d.offset = k.second;
    d.name = Hex(k.second, 8);
    d.a = va;
    d.b = vb;
    out.push_back(d);
  }
  return out;
}

std::vector<RegisterDifference> DiffJsonLines(std::istream& a, const std::string& nameA, std::istream& b,
                                              const std::string& nameB) {
  using Json = nlohmann::json;
  using Key = std::tuple<std::string, std::string, uint32_t, unsigned>;
  auto read = [](std::istream& in, const std::string& name) {
    std::map<Key, Json> changes;
    std::string line;
    int number = 0;
    bool sawRun = false, sawLine = false;
    while (std::getline(in, line)) {
      ++number;
      if (line.empty()) continue;
      sawLine = true;
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("record")) {
        throw InputError(name, number, "not a JSON Lines record of s3replay run --json");
      }
      if (j["record"] == "run") sawRun = true;
      if (j["record"] != "change") continue;
      try {
        changes[{j.at("space").get<std::string>(), j.at("location").get<std::string>(), j.at("offset").get<uint32_t>(),
                 j.at("width").get<unsigned>()}] = j;
      } catch (const Json::exception&) {
        throw InputError(name, number, "a change record without space, location, offset and width");
      }
    }
    if (!sawLine) throw InputError(name, 0, "the file is empty");
    if (!sawRun) throw InputError(name, 0, "no run record: not the JSON Lines of s3replay run --json");
    return changes;
  };
  const auto ca = read(a, nameA);
  const auto cb = read(b, nameB);
  std::set<Key> keys;
  for (const auto& [k, v] : ca) keys.insert(k);
  for (const auto& [k, v] : cb) keys.insert(k);
  std::vector<RegisterDifference> out;
  for (const auto& k : keys) {
    const Json* ja = ca.count(k) ? &ca.at(k) : nullptr;
    const Json* jb = cb.count(k) ? &cb.at(k) : nullptr;
    const uint32_t va = ja ? (*ja)["after"].get<uint32_t>() : (*jb)["before"].get<uint32_t>();
    const uint32_t vb = jb ? (*jb)["after"].get<uint32_t>() : (*ja)["before"].get<uint32_t>();
    if (va == vb) continue;
    const Json& any = ja ? *ja : *jb;
    RegisterDifference d;
    d.space = std::get<0>(k);
    d.location = std::get<1>(k);
    d.locationName = any.value("location_name", "");
    d.offset = std::get<2>(k);
    d.width = std::get<3>(k);
    d.name = any.value("register", "");
    d.a = va;
    d.b = vb;
    // Field texts: where a run changed a field, its "after"; otherwise the
    // other run's "before", the value both started from.
    std::map<std::string, std::pair<std::string, std::string>> fa, fb;
    std::vector<std::string> order;
    auto collect = [&](const Json* j, std::map<std::string, std::pair<std::string, std::string>>& into) {
      if (!j || !j->contains("fields")) return;
      for (const auto& f : (*j)["fields"]) {
        const std::string name = f.value("field", "");
        if (!into.count(name) && std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
        into[name] = {f.value("before", ""), f.value("after", "")};
      }
    };
    collect(ja, fa);
    collect(jb, fb);
    for (const auto& name : order) {
      const std::string endA = fa.count(name) ? fa[name].second : fb[name].first;
      const std::string endB = fb.count(name) ? fb[name].second : fa[name].first;
      if (endA != endB) d.fields.push_back({name, endA, endB});
    }
    out.push_back(d);
  }
  return out;
}

void PrintDiffText(std::ostream& out, const std::vector<RegisterDifference>& diff, const std::string& nameA,
                   const std::string& nameB) {
  out << "diff: A = " << nameA << ", B = " << nameB << "\n";
  if (diff.empty()) {
    out << "no register ends differently\n";
    return;
  }
  for (const auto& d : diff) {
    out << "  " << d.location;
    if (!d.locationName.empty()) out << " (" << d.locationName << ")";
    if (d.name.rfind("(function only", 0) == 0) {
      out << " " << d.name << "\n";
      continue;
    }
    const int digits = static_cast<int>(d.width / 4);
    if (d.space != "sideband") out << " " << (d.space == "config" ? Hex(d.offset, 3) : Hex(d.offset, 4));
    out << " " << d.name << ": A " << Hex(d.a, digits) << ", B " << Hex(d.b, digits) << "\n";
    for (const auto& f : d.fields) out << "      " << f.field << ": A " << f.before << ", B " << f.after << "\n";
  }
  out << diff.size() << " register" << (diff.size() == 1 ? "" : "s") << " end differently\n";
}

void WriteDiffJson(std::ostream& out, const std::vector<RegisterDifference>& diff) {
  using Json = nlohmann::ordered_json;
  for (const auto& d : diff) {
    Json j;
    j["record"] = "difference";
    j["space"] = d.space;
    j["location"] = d.location;
    j["location_name"] = d.locationName;
    j["offset"] = d.offset;
    j["width"] = d.width;
    j["register"] = d.name;
    j["a"] = d.a;
    j["b"] = d.b;
    Json fields = Json::array();
    for (const auto& f : d.fields) fields.push_back({{"field", f.field}, {"a", f.before}, {"b", f.after}});
    j["fields"] = fields;
    out << j.dump() << "\n";
  }
}

}  // namespace replay
