// The workload's values, made from the row id alone, and the rules a set of rows read
// back must keep: a write that answered success is there, one that failed is there whole
// or not at all, and nothing else is.
#include "faults/expected_rows.h"

#include <cstring>

namespace dbframe::faults {

Text nameOf(int64_t id, int version) {
  const std::size_t length = 5000 + static_cast<std::size_t>(id) * 300 + version * 50;
  Text name(length, u'a');
  const char16_t alphabet[] = {u'a', u'\u00E9', u'Z', u'\u20AC', u'0', u'\u4E2D', u' '};
  for (std::size_t i = 0; i < length; ++i) {
    name[i] = alphabet[(i * 7 + static_cast<std::size_t>(id) * 3 + version) % 7];
  }
  name.front() = static_cast<char16_t>(u'A' + id);
  name.back() = static_cast<char16_t>(u'0' + version);
  return name;
}

std::string dataOf(int64_t id) {
  const std::size_t length = 6000 + static_cast<std::size_t>(id) * 400;
  std::string data(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    data[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(id)) & 0xFF);
  }
  return data;
}

int64_t numberOf(int64_t id, int version) {
  return id * 10 + version * 100;
}

int versionOf(int64_t id, const Text& name, const void* data, int32_t size, int64_t number) {
  if (id < kFirstBatch1Row || id > kUndoneRow) return -1;
  const std::string bytes = dataOf(id);
  if (data == nullptr || size != static_cast<int32_t>(bytes.size()) ||
      std::memcmp(data, bytes.data(), bytes.size()) != 0) {
    return -1;
  }
  const int versions = id == kUpdatedRow ? 2 : 1;
  for (int v = 0; v < versions; ++v) {
    if (number == numberOf(id, v) && name == nameOf(id, v)) return v;
  }
  return -1;
}

namespace {

// A group of rows written by one transaction: all there when it answered success, all or
// none when it failed, none when it never ran.
void checkGroup(const std::map<int64_t, int>& rows, int64_t first, int64_t last, Answer answer,
                bool loose, const char* what, std::vector<std::string>& out) {
  int64_t present = 0;
  for (int64_t id = first; id <= last; ++id)
    present += rows.count(id) != 0 ? 1 : 0;
  const int64_t all = last - first + 1;
  const std::string counted = std::to_string(present) + " of " + std::to_string(all);
  if (answer == Answer::Succeeded && present != all && !loose) {
    out.push_back(std::string(what) + " answered success, " + counted + " rows there");
  } else if (answer == Answer::Failed && present != 0 && present != all && !loose) {
    out.push_back(std::string(what) + " failed, " + counted + " rows there");
  } else if (answer == Answer::NotTried && present != 0) {
    out.push_back(std::string(what) + " never ran, " + counted + " rows there");
  }
}

}  // namespace

std::vector<std::string> checkRowSet(const std::map<int64_t, int>& rows, const Answers& answers,
                                     bool afterClose) {
  std::vector<std::string> out;
  // The connection that may still hold an open transaction sees its own unfinished work.
  const bool loose = answers.inDoubt && !afterClose;
  for (const auto& [id, version] : rows) {
    if (id < kFirstBatch1Row || id > kUndoneRow) {
      out.push_back("row " + std::to_string(id) + " was never written");
    }
  }
  checkGroup(rows, kFirstBatch1Row, kLastBatch1Row, answers.batch1, loose, "the first batch", out);
  checkGroup(rows, kFirstBatch2Row, kLastBatch2Row, answers.batch2, loose, "the guarded batch",
             out);
  if (rows.count(kUndoneRow) != 0 && (afterClose || answers.batch2 != Answer::Failed)) {
    out.push_back("the row of the rolled-back savepoint is there");
  }
  const auto updated = rows.find(kUpdatedRow);
  if (updated != rows.end() && !loose) {
    if (answers.update == Answer::Succeeded && updated->second != 1) {
      out.push_back("the update answered success, the row is as before");
    } else if (answers.update == Answer::NotTried && updated->second != 0) {
      out.push_back("the update never ran, the row is updated");
    }
  }
  return out;
}

}  // namespace dbframe::faults
