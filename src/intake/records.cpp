// The record store and the data file reader: every data line that is not
// blank (nor the header line of variable names) becomes one record (a key and one signed 8-bit code per model
// variable, in model variable order); after sorting and packing the cell
// file lists every record's key and cell, and the store is given back.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/alloc.h"
#include "base/codes.h"
#include "base/line_text.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/display.h"
#include "console/screen.h"
#include "intake/intake.h"

namespace {

inline constexpr size_t LINE_LIMIT = 1048576;  // most characters a data line may hold
inline constexpr size_t TOKEN_LENGTH = 80;     // characters of a token a message shows
inline constexpr int REPORTED_VALUES = 20;     // invalid values reported one by one

size_t record_entries() { return static_cast<size_t>(static_cast<int>(run.settings.max_records) + 1); }

size_t row_size() { return static_cast<size_t>(run.settings.model_variable_count) + 1; }

// The running count goes straight onto the screen at the start of the line
// below the stage message; the final message later overwrites it there.
void show_running_count(int16_t column, int16_t row, int records) {
  select_window(PROGRESS_WINDOW);
  auto& s = console::screen();
  s.move_cursor(column, row);
  char text[32];
  std::snprintf(text, sizeof text, "%d records.", records);
  s.write(text);
  present_screen();
}

// A line of nothing but blanks and tabs is no record.
bool is_blank_line(const std::string& line) {
  for (char ch : line)
    if (ch != ' ' && ch != '\t') return false;
  return true;
}

// After the last record RECORDS allows: does a line that is not blank
// follow? Line ends, blanks and tabs are stepped over.
bool non_blank_line_follows(ManagedTextFile* file) {
  for (;;) {
    const int c = std::getc(file->stream);
    if (c == EOF) {
      file->at_end = 1;
      return false;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      std::ungetc(c, file->stream);
      return true;
    }
  }
}

}  // namespace

void allocate_record_store() {
  progress_line("allocating record structures..");
  size_t entries = record_entries();
  run.record_cells = static_cast<int16_t*>(guarded_alloc(entries * sizeof(int16_t)));
  run.record_codes = guarded_alloc_rows<int8_t>(entries);
  run.record_keys = guarded_alloc_rows<char>(entries);
  size_t key_size = static_cast<size_t>(run.key_length) + 1;
  for (size_t i = 0; i < entries; ++i) {
    run.record_codes[i] = static_cast<int8_t*>(guarded_alloc(row_size()));
    run.record_keys[i] = static_cast<char*>(guarded_alloc(key_size));
    run.record_keys[i][run.key_length] = '\0';
  }
  show_free_memory();
}

size_t split_data_line(std::string_view line, std::vector<DataField>& fields) {
  size_t n = 0;
  DataField* token = nullptr;  // the token being read, if any
  bool field_open = true;      // only blanks since the line's start or the last comma or tab
  auto next_field = [&]() -> DataField& {
    if (n == fields.size()) fields.emplace_back();
    DataField& f = fields[n++];
    f.text.clear();
    f.empty = false;
    return f;
  };
  const size_t size = line.size();
  for (size_t pos = 0; pos <= size; ++pos) {
    const char ch = pos < size ? line[pos] : '\0';
    if (!is_data_separator(ch)) {
      if (!token) {
        token = &next_field();
        field_open = false;
        if (ch == '"') {
          // A quoted part: to the next quote that is not doubled, or to a NUL
          // or the line's end, which then ends the line too.
          for (++pos; pos < size && line[pos] != '\0'; ++pos) {
            if (line[pos] != '"') {
              token->text.push_back(line[pos]);
            } else if (pos + 1 < size && line[pos + 1] == '"') {
              token->text.push_back('"');
              ++pos;
            } else {
              break;
            }
          }
          if (pos >= size || line[pos] == '\0') return n;
          continue;
        }
      }
      token->text.push_back(ch);
      continue;
    }
    const bool ends_field = ch == ',' || ch == '\t';
    if (!token) {
      if (ends_field) {
        if (field_open) next_field().empty = true;
        field_open = true;
      }
      continue;
    }
    token = nullptr;
    field_open = ends_field;
    if (is_line_end(ch)) break;
  }
  return n;
}

namespace {

// NA and "." are how R, SAS and Stata write a missing value; an empty field
// is how pandas and spreadsheets write one.
bool is_missing(const DataField& f) { return f.empty || f.text == "NA" || f.text == "."; }

bool same_name(const std::string& a, const char* b) {
  const size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Names separated by blanks, cut to 60 characters and "...".
std::string name_list(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ' ';
    list += names[i];
  }
  if (list.size() > 60) list = list.substr(0, 60) + "...";
  return list;
}

// Records whose key, cut to key_length characters, is the cut key of a
// record whose whole key differs: the cell file cannot tell them apart.
class CutKeys {
 public:
  void add(const std::string& whole, size_t key_length) {
    Group& g = groups_[whole.substr(0, key_length)];
    if (g.records == 0) g.first = whole;
    else if (!g.differs && whole != g.first) g.differs = true;
    ++g.records;
  }
  int32_t sharing() const {
    int32_t count = 0;
    for (const auto& entry : groups_)
      if (entry.second.differs) count += entry.second.records;
    return count;
  }

 private:
  struct Group {
    std::string first;
    int32_t records = 0;
    bool differs = false;
  };
  std::unordered_map<std::string, Group> groups_;
};

// The data file as it is read, one line after another.
class DataReader {
 public:
  DataReader() : s_(run.settings), file_(run.data_file) {
    model_.assign(static_cast<size_t>(s_.input_count) + 1, false);
    for (int v = 1; v <= s_.model_variable_count; ++v) model_[s_.variable_order[v]] = true;
    values_ = static_cast<int16_t*>(guarded_alloc((static_cast<size_t>(s_.input_count) + 1) * sizeof(int16_t)));
  }
  ~DataReader() { release_block(values_); }
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  // Reads the lines up to the end of the file or RECORDS records.
  void read_lines() {
    progress_line("reading input data from disk..");
    const int16_t count_column = run.windows[PROGRESS_WINDOW].cursor_column;
    const int16_t count_row = run.windows[PROGRESS_WINDOW].cursor_row;
    bool first = true;  // no line that is not blank read yet
    while (static_cast<uint16_t>(file_->line_count) < s_.max_records) {
      const LineRead got = read_whole_line(file_, line_, LINE_LIMIT);
      if (got == LineRead::End) {
        file_->at_end = 1;
        break;
      }
      ++line_number_;
      if (got == LineRead::TooLong)
        fatal_error(format_text("Line %ld of %s is longer than 1048576 characters.", line_number_, file_->name).c_str());
      // The byte order mark that spreadsheets and utf-8-sig exports put at
      // the start of a file is no part of the first key or name.
      if (line_number_ == 1 && line_.compare(0, 3, "\xEF\xBB\xBF") == 0) line_.erase(0, 3);
      if (is_blank_line(line_)) continue;
      field_count_ = split_data_line(line_, fields_);
      if (first) {
        first = false;
        if (is_header()) {
          check_header();
          header_line_ = line_number_;
          continue;
        }
      }
      store_record();
      const int16_t r = file_->line_count;
      if (r % 100 == 0) show_running_count(count_column, count_row, r);
    }
  }

  // The log lines after the last record; a run with values that are no
  // codes, or with no record, ends here.
  void finish() {
    const bool unread = !file_->at_end && non_blank_line_follows(file_);
    if (invalid_ > REPORTED_VALUES) {
      format_message("%ld more values in %s are not codes.", invalid_ - REPORTED_VALUES, file_->name);
      note_error(run.message_buffer);
    }
    if (header_line_ > 0)
      log_line(format_text("Line %ld of %s holds the variable names.", header_line_, file_->name).c_str());
    run.records_read = file_->line_count;
    run.cut_key_sharing = keys_.sharing();
    const std::string count = format_text("%d records read from %s.", file_->line_count, file_->name);
    progress_line(count.c_str());
    log_line(count.c_str());
    release_block(values_);
    values_ = nullptr;
    if (unread) {
      run.more_lines_follow = 1;
      log_line(format_text("More lines follow in %s: only the first %d were read (RECORDS).", file_->name,
                           file_->line_count)
                   .c_str());
    }
    log_line("");
    if (invalid_ > 0) fatal_error("Fatal error(s) found in input data file.");
    // An empty store would make one empty cell of weight 0 and leave the
    // tables to divide by a total weight of 0.
    if (file_->line_count == 0) fatal_error("No records in input data file.");
  }

 private:
  // The field that gives INPUT variable c, or null when the line has none.
  const DataField* value_field(int c) const {
    const size_t i = s_.no_id ? static_cast<size_t>(c - 1) : static_cast<size_t>(c);
    return i < field_count_ ? &fields_[i] : nullptr;
  }

  // A header: at least one value of a model variable, and none of them a
  // code or a missing value.
  bool is_header() const {
    bool any = false;
    int16_t code = 0;
    for (int c = 1; c <= s_.input_count; ++c) {
      const DataField* f = value_field(c);
      if (!f || !model_[static_cast<size_t>(c)]) continue;
      if (is_missing(*f) || text_code(f->text.data(), f->text.size(), code)) return false;
      any = true;
    }
    return any;
  }

  // A header must name the INPUT variables in their order; the key field's
  // name is not compared.
  void check_header() const {
    std::vector<std::string> named, listed;
    bool same = true;
    for (int c = 1; c <= s_.input_count; ++c) {
      listed.emplace_back(s_.variable_names[c]);
      const DataField* f = value_field(c);
      if (!f) {
        same = false;
        continue;
      }
      named.push_back(f->text);
      if (!same_name(f->text, s_.variable_names[c])) same = false;
    }
    if (!same)
      fatal_error(format_text("Line %ld of %s names the variables %s; INPUT lists %s.", line_number_, file_->name,
                              name_list(named).c_str(), name_list(listed).c_str())
                      .c_str());
  }

  void store_record() {
    file_->line_count = static_cast<int16_t>(file_->line_count + 1);
    const int16_t r = file_->line_count;
    char* key = run.record_keys[r];
    const size_t key_length = static_cast<size_t>(run.key_length);
    if (s_.no_id) {
      std::snprintf(key, key_length + 1, "%d", r);
    } else {
      static const DataField no_key{"", true};
      const DataField& f = field_count_ > 0 ? fields_[0] : no_key;
      std::memcpy(key, f.text.data(), std::min(f.text.size(), key_length));
      keys_.add(f.text, key_length);
      if (run.whole_key_read) run.whole_key_read(r, f.text.data(), f.text.size());
    }
    for (int c = 1; c <= s_.input_count; ++c) {
      values_[c] = -1;
      const DataField* f = value_field(c);
      // Only the model's variables are read; any text may stand elsewhere.
      if (!f || !model_[static_cast<size_t>(c)] || is_missing(*f)) continue;
      if (!text_code(f->text.data(), f->text.size(), values_[c]) &&
          ++invalid_ <= REPORTED_VALUES) {
        const std::string shown = f->text.substr(0, TOKEN_LENGTH);
        format_message("Value \"%s\" of %s in line %ld of %s is not a code from -128 to 127.", shown.c_str(),
                       s_.variable_names[c], line_number_, file_->name);
        note_error(run.message_buffer);
      }
    }
    int8_t* codes = run.record_codes[r];
    for (int v = 1; v <= s_.model_variable_count; ++v)
      codes[v] = static_cast<int8_t>(values_[s_.variable_order[v]]);
  }

  const RunSettings& s_;
  ManagedTextFile* file_;
  std::vector<bool> model_;     // [0..input_count]: INPUT variable c is a model variable
  int16_t* values_;             // [0..input_count]: the values of the line being read
  std::string line_;
  std::vector<DataField> fields_;
  size_t field_count_ = 0;
  long line_number_ = 0;  // lines of the file so far, blank ones included
  long header_line_ = 0;  // the line of variable names, 0 if none
  long invalid_ = 0;      // value tokens that are not codes
  CutKeys keys_;
};

}  // namespace

void read_data_file() {
  DataReader reader;
  reader.read_lines();
  reader.finish();
}

void write_cell_file() {
  const int16_t n = run.data_file->line_count;
  std::string line;
  for (int r = 1; r <= n; ++r) {
    line.clear();
    // "%-10.10s %05d": the key cut or padded to 10 characters, then the cell.
    const char* key = run.record_keys[r];
    const size_t length = strnlen(key, 10);
    line.append(key, length);
    line.append(10 - length + 1, ' ');
    append_int(line, run.record_cells[r], 5, true);
    write_record(run.cell_file, line);
    check_written(run.cell_file);
  }
  flush_written(run.cell_file);
  log_line(format_text("Saved record keys and cell numbers to %s", run.cell_file->name).c_str());
}

void release_record_store() {
  progress_line("releasing record structures..");
  size_t entries = record_entries();
  for (size_t i = 0; i < entries; ++i) {
    release_block(run.record_codes[i]);
    release_block(run.record_keys[i]);
  }
  release_block(run.record_codes);
  release_block(run.record_keys);
  run.record_codes = nullptr;
  run.record_keys = nullptr;
  // A file start of the scores reads one row per record and needs each
  // record's cell.
  if (run.settings.gamma_start != START_FILE) {
    release_block(run.record_cells);
    run.record_cells = nullptr;
  }
  show_free_memory();
}
