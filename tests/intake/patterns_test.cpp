// Sorting records by response pattern and packing them into cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "intake/intake_fixture.h"

namespace {

using testing_support::IntakeTest;
using testing_support::RunTest;

// Rows and keys laid out like the record store (1-based, slot 0 unused).
struct Store {
  // Takes the width from the first record, plus one for the unused slot 0, so every record must
  // have as many codes as the first. An empty list gives width 1. Keys shorter than 10 characters
  // are padded with NULs by strncpy and so end properly; the longest in these tests has 7.
  explicit Store(const std::vector<std::pair<std::string, std::vector<int>>>& records) {
    width = static_cast<int16_t>(records.empty() ? 1 : records[0].second.size() + 1);
    rows.assign(records.size() + 1, nullptr);
    keys.assign(records.size() + 1, nullptr);
    for (size_t i = 0; i <= records.size(); ++i) {
      rows[i] = static_cast<int8_t*>(guarded_alloc(static_cast<size_t>(width)));
      keys[i] = static_cast<char*>(guarded_alloc(11));
    }
    for (size_t i = 1; i <= records.size(); ++i) {
      std::strncpy(keys[i], records[i - 1].first.c_str(), 10);
      for (size_t v = 0; v < records[i - 1].second.size(); ++v)
        rows[i][v + 1] = static_cast<int8_t>(records[i - 1].second[v]);
    }
  }
  // The count leaves out slot 0 while the width includes it. Both are int16_t, so a store can hold
  // at most 32767 records.
  void sort() { sort_records(static_cast<int16_t>(rows.size() - 1), width, 10, rows.data(), keys.data()); }
  std::vector<std::string> key_order() const {
    std::vector<std::string> out;
    for (size_t i = 1; i < keys.size(); ++i) out.push_back(keys[i]);
    return out;
  }
  int16_t width;
  std::vector<int8_t*> rows;
  std::vector<char*> keys;
};

class SortTest : public RunTest {};

// The expected keys fix the order among equal rows too, not just that the rows ascend. In the
// first case a stable sort would give k2, k1, k3, k4 and fail, because k3 has to come before k1.
// The cell file lists records in this order, so another sorting method would change its text.
TEST_F(SortTest, HeapSortOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<int>>> records;
    std::vector<std::string> sorted_keys;
  };
  // Codes compare as unsigned bytes: in the last case 0, 127, -128 and -1 count as 0, 127, 128 and
  // 255, which gives z, p, n, m1.
  const std::vector<Case> cases = {
      {"k1..k4", {{"k1", {1, 2}}, {"k2", {1, 1}}, {"k3", {1, 2}}, {"k4", {-1, 1}}}, {"k2", "k3", "k1", "k4"}},
      {"single record", {{"a", {5}}}, {"a"}},
      {"two different rows", {{"a", {2}}, {"b", {1}}}, {"b", "a"}},
      {"two equal rows swap", {{"a", {1}}, {"b", {1}}}, {"b", "a"}},
      {"all equal: the first read moves to the end",
       {{"1", {3, 3}}, {"2", {3, 3}}, {"3", {3, 3}}, {"4", {3, 3}}, {"5", {3, 3}}, {"6", {3, 3}}},
       {"2", "3", "4", "5", "6", "1"}},
      {"-1 sorts after 0, negatives after 127", {{"m1", {-1}}, {"z", {0}}, {"n", {-128}}, {"p", {127}}},
       {"z", "p", "n", "m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store store(c.records);
    store.sort();
    EXPECT_EQ(store.key_order(), c.sorted_keys);
  }
}

// Three codes from -2 to 2 allow 125 different rows, so 3000 records give long runs of equal ones.
// The fixed seed repeats the same data on each run.
TEST_F(SortTest, LargeStoreIsSortedAndKeepsEveryRecordWithItsKey) {
  std::mt19937 random(7);
  std::vector<std::pair<std::string, std::vector<int>>> records;
  for (int i = 0; i < 3000; ++i) {
    std::vector<int> row;
    for (int v = 0; v < 3; ++v) row.push_back(static_cast<int>(random() % 5) - 2);
    std::string key = std::to_string(i);
    // The record number makes the key unique and the letters a to e spell its codes: record 12
    // with codes -2, 0, 2 gets the key 12ace.
    for (int code : row) key += static_cast<char>('a' + code + 2);  // the key names its row
    records.push_back({key, row});
  }
  Store store(records);
  store.sort();
  std::vector<std::string> before, after;
  for (auto& r : records) before.push_back(r.first);
  for (size_t i = 1; i < store.rows.size(); ++i) {
    std::string key = store.keys[i];
    after.push_back(key);
    // The last three characters of the key must still match the row beside it, which fails if the
    // sort moves a row without its key.
    for (int v = 1; v <= 3; ++v) EXPECT_EQ(key[key.size() - 4 + static_cast<size_t>(v)], 'a' + store.rows[i][v] + 2);
    if (i > 1) {
      // Equal neighbours are allowed; only a row that belongs before its predecessor is an error.
      // The width 4 counts slot 0.
      EXPECT_FALSE(codes_precede(store.rows[i], store.rows[i - 1], 4)) << i;
    }
  }
  // Sorting both key lists takes the order out of the comparison, so a lost or doubled record
  // shows up.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
}

TEST(CodesPrecede, UnsignedByteOrder) {
  struct Case {
    std::vector<int8_t> a, b;  // slot 0 included
    bool precedes;
  };
  // The first differing slot decides, and equal rows precede in neither direction.
  const Case cases[] = {
      {{0, 0}, {0, -1}, true},        {{0, -1}, {0, 0}, false},     {{0, 127}, {0, -128}, true},
      {{0, 1, 1}, {0, 1, 2}, true},   {{0, 1, 2}, {0, 1, 1}, false}, {{0, 4, 4}, {0, 4, 4}, false},
      {{9, 4}, {0, 4}, false},  // slot 0 is not compared
  };
  for (const Case& c : cases)
    EXPECT_EQ(codes_precede(c.a.data(), c.b.data(), static_cast<int16_t>(c.a.size())), c.precedes);
}

class PackTest : public IntakeTest {};

// Sorted, the records run k2, k3, k1, k4, with k3 and k1 sharing a row, so they get cells 1, 2, 2,
// 3 and the weights are 1, 2, 1. The row of k4 comes last because its -1 counts as 255.
TEST_F(PackTest, CellsWeightsAndCellNumbers) {
  configure(2, {1, 2}, 2);
  take_in("k1 1 2\nk2 1 1\nk3 1 2\nk4 -1 1\n");
  ASSERT_EQ(run.cell_count, 3);
  const int want_codes[4][2] = {{0, 0}, {1, 1}, {1, 2}, {-1, 1}};
  const float want_weights[4] = {0, 1, 2, 1};
  for (int c = 1; c <= 3; ++c) {
    EXPECT_EQ(run.cell_codes[c][1], want_codes[c][0]) << c;
    EXPECT_EQ(run.cell_codes[c][2], want_codes[c][1]) << c;
    EXPECT_EQ(run.cell_weights[c], want_weights[c]) << c;
  }
  // Records are listed in sorted order, not in the order of the data file, each key filled to 10
  // characters and followed by a blank and a five-digit cell number.
  EXPECT_EQ(cell_file(), "k2         00001\r\nk3         00002\r\nk1         00002\r\nk4         00003\r\n");
  EXPECT_NE(log().find("3 unique data patterns.\r\n"), std::string::npos);
  // The store is gone, and so are the pattern rows beyond the cells.
  EXPECT_EQ(run.record_codes, nullptr);
  EXPECT_EQ(run.record_keys, nullptr);
  EXPECT_EQ(run.record_cells, nullptr);
  EXPECT_NE(run.cell_codes[3], nullptr);
  for (int c = 4; c <= run.settings.max_records; ++c) ASSERT_EQ(run.cell_codes[c], nullptr) << c;
}

// Without an ID the keys are the record numbers, and the sort moves the first of the equal records
// to the end, hence 2, 3, 4, 1.
TEST_F(PackTest, OneCellWhenEveryRowIsEqual) {
  configure(1, {1}, 1, 4001, true);
  take_in("2\n2\n2\n2\n");
  EXPECT_EQ(run.cell_count, 1);
  EXPECT_EQ(run.cell_weights[1], 4.0f);
  EXPECT_EQ(cell_file(), "2          00001\r\n3          00001\r\n4          00001\r\n1          00001\r\n");
}

// With this start setting the cell numbers outlive the record store. They are indexed by sorted
// position: b, the second line read, is entry 1, and the two records with code 2 follow it.
TEST_F(PackTest, FileStartOfTheScoresKeepsTheCellNumbers) {
  configure(1, {1}, 1);
  run.settings.gamma_start = START_FILE;
  read("a 2\nb 1\nc 2\n");
  size_t held_before = bytes_held();
  pack();
  ASSERT_NE(run.record_cells, nullptr);
  EXPECT_EQ(run.record_cells[1], 1);
  EXPECT_EQ(run.record_cells[2], 2);
  EXPECT_EQ(run.record_cells[3], 2);
  // Keeping the cell numbers must not keep the rest: releasing the store and trimming the table
  // still give memory back.
  EXPECT_LT(bytes_held(), held_before);
}

}  // namespace
