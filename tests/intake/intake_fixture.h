// A run state filled as the control file would fill it, a data file in the
// working directory, and the intake stages run in their order.
#pragma once

#include <string>
#include <vector>

#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "intake/intake.h"
#include "support/run_fixture.h"
#include "tabulate/tabulate.h"

namespace testing_support {

class IntakeTest : public RunTest {
 protected:
  // INPUT variables V1..Vn (or the given names); `order` lists the INPUT
  // variable of each model variable, the first `internal` of them internal.
  void configure(int input_count, std::vector<int> order, int internal, int16_t max_records = 4001,
                 bool no_id = false, std::vector<std::string> names = {}) {
    names_ = std::move(names);
    for (int i = static_cast<int>(names_.size()); i < input_count; ++i) {
      std::string name = "V";
      name += std::to_string(i + 1);
      names_.push_back(name);
    }
    case_label_ = no_id ? "RECNUM" : "ID";
    RunSettings& s = run.settings;
    s.control_file_name = control_name_.data();
    s.data_file_name = data_name_.data();
    s.no_id = no_id ? 1 : 0;
    s.max_records = max_records;
    s.input_count = static_cast<int16_t>(input_count);
    s.case_label = case_label_.data();
    s.variable_names[0] = case_label_.data();
    for (int i = 1; i <= input_count; ++i) s.variable_names[i] = names_[static_cast<size_t>(i - 1)].data();
    s.model_variable_count = static_cast<int16_t>(order.size());
    s.internal_count = static_cast<int16_t>(internal);
    s.external_count = static_cast<int16_t>(order.size() - static_cast<size_t>(internal));
    for (size_t j = 0; j < order.size(); ++j) s.variable_order[j + 1] = static_cast<uint8_t>(order[j]);
  }

  // Opens the files and reads the data file into the record store.
  void read(const std::string& data) {
    write_file(data_name_, data);
    create_log_file(control_name_.c_str());
    open_input_files();
    open_output_files();
    allocate_pattern_table();
    allocate_record_store();
    read_data_file();
  }

  // Opens the files and runs the whole intake on the data, as a run does.
  void take_in(const std::string& data, const IntakeChoices& choices = {}) {
    write_file(data_name_, data);
    create_log_file(control_name_.c_str());
    open_input_files();
    open_output_files();
    take_in_data(choices);
  }

  // After read(): sorts, packs, writes the cell file, releases the store and
  // trims, as the intake goes on.
  void pack() {
    sort_record_store();
    pack_records();
    write_cell_file();
    release_record_store();
    trim_pattern_table();
  }

  void tabulate() {
    print_marginal_tables();
    note_dichotomous();
  }

  // The log file so far, with its CR LF line ends.
  std::string log() {
    std::fflush(run.log_file->stream);
    return read_file("run.log");
  }
  // The cell file as written so far, under its temporary name.
  std::string cell_file() {
    std::fflush(run.cell_file->stream);
    return read_file(temporary_name(run.cell_file));
  }

  std::string control_name_ = "run.ctl";
  std::string data_name_ = "data.txt";
  std::string case_label_;
  std::vector<std::string> names_;
};

}  // namespace testing_support
