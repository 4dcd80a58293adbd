// Reader benchmarks: parse_init_data_file on a generated init_data.xml of
// 1 MiB (a large project_preferences block and many elements the reader does
// not know) and parse_job_file on a complete job description, each against
// reading the same bytes through a FILE one at a time (getc_unlocked, as the
// XML stream reads them) and in blocks (fread).
//
// Usage: readers_bench [--rows=FILE] [Google Benchmark options]
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "ipc/init_data.h"
#include "job/job_file.h"
#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"

namespace {

// The size aimed at. The generated file ends at this size or less than one filler record above it.
constexpr size_t kInitDataSize = 1 << 20;

// Filled once by make_files, before the benchmarks are registered. The sizes serve both as the
// expected byte counts of the plain reads and as the base of the throughput figures.
struct BENCH_FILES {
  std::string dir;
  std::string init_data_path;
  std::string job_path;
  size_t init_data_size = 0;
  size_t job_size = 0;
  std::string project_preferences;  // what the reader must keep
};

// A global, because the registered benchmarks keep pointers to its path strings and use them after
// register_benchmarks has returned.
BENCH_FILES files;

// wrong_init_data_field compares userid, user_name, result_name and slot with fixed values, so a
// change to them here needs the same change there.
const char kInitDataHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<app_init_data>\n"
    "<major_version>7</major_version>\n"
    "<minor_version>24</minor_version>\n"
    "<release>1</release>\n"
    "<app_version>612</app_version>\n"
    "<app_name>vbox_job</app_name>\n"
    "<userid>4711</userid>\n"
    "<teamid>12</teamid>\n"
    "<hostid>99001</hostid>\n"
    "<user_name>Alice &amp;amp; Bob</user_name>\n"
    "<project_dir>/var/lib/zoren/projects/vm.example</project_dir>\n"
    "<zoren_dir>/var/lib/zoren</zoren_dir>\n"
    "<wu_name>wu_1234</wu_name>\n"
    "<result_name>wu_1234_0</result_name>\n"
    "<slot>3</slot>\n";

// These elements come after both large blocks. A correct p_ncpus, ncpus and wu_cpu_time therefore
// show that the reader got past the preferences and the unknown elements without losing its place.
const char kInitDataTail[] =
    "<host_info>\n"
    "    <timezone>3600</timezone>\n"
    "    <p_ncpus>8</p_ncpus>\n"
    "    <p_vendor>GenuineIntel</p_vendor>\n"
    "    <os_name>Linux</os_name>\n"
    "</host_info>\n"
    "<global_preferences>\n"
    "   <cpu_usage_limit>60</cpu_usage_limit>\n"
    "   <max_bytes_sec_up>10000</max_bytes_sec_up>\n"
    "</global_preferences>\n"
    "<rsc_memory_bound>2147483648</rsc_memory_bound>\n"
    "<ncpus>2</ncpus>\n"
    "<checkpoint_period>600</checkpoint_period>\n"
    "<wu_cpu_time>42.5</wu_cpu_time>\n"
    "</app_init_data>\n";

// Half of the file is project preferences, in lines of the length project
// pages write, some nested, some with attributes or entities.
std::string project_preferences_block(size_t size) {
  // `size` is a lower bound: lines are added until it is reached, and the closing tags come on
  // top.
  std::string block = "<project_preferences>\n";
  char line[256];
  for (int i = 0; block.size() < size; ++i) {
    // Groups hold 40 settings: one opens at i = 0 and closes after i = 39, the next opens at i =
    // 40.
    if (i % 40 == 0) {
      snprintf(line, sizeof line, "<app_group id=\"%d\" kind=\"vm\">\n", i / 40);
      block += line;
    }
    // The number in the name and the value i * 7 make every line different, so a lost, repeated or
    // misplaced line shows in the comparison of the whole block.
    snprintf(line, sizeof line,
             "    <setting_%05d>value %d for the virtual machine &amp; its guest</setting_%05d>\n",
             i, i * 7, i);
    block += line;
    if (i % 40 == 39) block += "</app_group>\n";
  }
  block += "</app_group>\n</project_preferences>\n";
  return block;
}

// Elements the reader does not know and passes over whole.
void append_unknown_elements(std::string& text, size_t size) {
  // `size` is the length wanted for the whole text, not for the part added here; text already that
  // long stays as it is.
  char record[512];
  for (int i = 0; text.size() < size; ++i) {
    // The running number is part of the tag name, so no two records share one. Each record makes
    // the reader pass over an attribute, nested elements, a comment and an empty element.
    snprintf(record, sizeof record,
             "<unknown_record_%d source=\"client\">\n"
             "  <field_a>text %d of an element from a newer client</field_a>\n"
             "  <field_b><inner>%d</inner><inner>%d</inner></field_b>\n"
             "  <!-- a comment the reader skips -->\n"
             "  <empty_flag/>\n"
             "</unknown_record_%d>\n",
             i, i, i, i + 1, i);
    text += record;
  }
}

// wrong_job_field holds the expected values for this text, including the number of copy_to_shared
// entries and of port mappings.
const char kJobFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<vbox_job>\n"
    "  <os_name>Linux26_64</os_name>\n"
    "  <memory_size_mb>2048</memory_size_mb>\n"
    "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
    "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
    "  <job_duration>86400</job_duration>\n"
    "  <minimum_checkpoint_interval>1800</minimum_checkpoint_interval>\n"
    "  <fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"
    "  <enable_network/>\n"
    "  <enable_shared_directory/>\n"
    "  <enable_floppyio/>\n"
    "  <enable_cache_disk>1</enable_cache_disk>\n"
    "  <enable_isocontextualization>1</enable_isocontextualization>\n"
    "  <enable_remotedesktop/>\n"
    "  <pf_guest_port>80</pf_guest_port>\n"
    "  <copy_to_shared>input.dat</copy_to_shared>\n"
    "  <copy_to_shared>params.txt</copy_to_shared>\n"
    "  <trickle_trigger_file>trickle_up</trickle_trigger_file>\n"
    "  <completion_trigger_file>job_done</completion_trigger_file>\n"
    "  <port_forward>\n"
    "    <host_port>8022</host_port>\n"
    "    <guest_port>22</guest_port>\n"
    "  </port_forward>\n"
    "  <port_forward>\n"
    "    <host_port>5900</host_port>\n"
    "    <guest_port>5901</guest_port>\n"
    "    <nports>3</nports>\n"
    "  </port_forward>\n"
    "</vbox_job>\n";

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered text may reach the disk only in fclose, so its result counts too. It is called first
  // so that the file is closed even after a short write.
  return fclose(f) == 0 && ok;
}

// Writes both files into `dir`.
bool make_files(const std::string& dir) {
  files.dir = dir;
  files.init_data_path = files.dir + "/init_data.xml";
  files.job_path = files.dir + "/vbox_job.xml";

  std::string init_data = kInitDataHead;
  // The preferences take half of the target size; the unknown elements below fill what the head,
  // this block and the tail leave.
  std::string block = project_preferences_block(kInitDataSize / 2);
  init_data += block;
  // The reader keeps a start tag line of its own, then the file's text from
  // right after the start tag (here the rest of its line, a bare newline).
  const size_t start_tag = strlen("<project_preferences>");
  // The expected text thus starts with the tag, two newlines and the first app_group line, and
  // runs through the closing tag and its newline.
  files.project_preferences = "<project_preferences>\n" + block.substr(start_tag);
  // sizeof counts the terminating null of the array, which is not written to the file, hence the 1
  // taken off. Room for the tail is kept free here, so appending it brings the file to the target.
  append_unknown_elements(init_data, kInitDataSize - (sizeof kInitDataTail - 1));
  init_data += kInitDataTail;
  files.init_data_size = init_data.size();
  files.job_size = sizeof kJobFile - 1;
  return write_file(files.init_data_path, init_data) && write_file(files.job_path, kJobFile);
}

// The first field a correct read of the generated init data would hold
// differently, or null.
const char* wrong_init_data_field(const TASK_INIT_DATA& data) {
  if (data.userid != 4711) return "userid";
  if (data.slot != 3) return "slot";
  if (data.ncpus != 2) return "ncpus";
  // 42.5 has an exact binary form, so comparing without a tolerance is sound.
  if (data.wu_cpu_time != 42.5) return "wu_cpu_time";
  if (strcmp(data.user_name, "Alice & Bob") != 0) return "user_name";
  if (strcmp(data.result_name, "wu_1234_0") != 0) return "result_name";
  if (data.host_info.p_ncpus != 8) return "host_info";
  // Compares the whole block of about half a megabyte, and so catches damage that the single
  // fields would not show.
  if (data.project_preferences != files.project_preferences) return "project_preferences";
  return nullptr;
}

// The same for the job file.
const char* wrong_job_field(const JOB_DESCRIPTION& job) {
  if (job.job_duration != 86400) return "job_duration";
  if (job.memory_size_mb != "2048") return "memory_size_mb";
  if (!job.enable_floppyio) return "enable_floppyio";
  if (job.copy_to_shared.size() != 2) return "copy_to_shared";
  // One mapping for the first port_forward element and three for the second, whose nports is 3,
  // make four.
  if (job.port_mappings.size() != 4) return "port_forward";
  if (job.completion_trigger_file != "job_done") return "completion_trigger_file";
  return nullptr;
}

void report_wrong_field(benchmark::State& state, const char* file, const char* field) {
  // Null means that the fields compared were all as expected.
  if (!field) return;
  std::string message = std::string(file) + " was read wrongly: " + field;
  // The error also sets `failed` in the reporter, so a reader that is fast but wrong yields no
  // summary rows.
  state.SkipWithError(message.c_str());
}

void BM_init_data_reader(benchmark::State& state) {
  TASK_INIT_DATA data;
  for (auto _ : state) {
    // Opening and closing are timed along with the parsing, as they are in the plain read loops,
    // so the ratio compares like with like.
    FILE* f = fopen(files.init_data_path.c_str(), "r");
    if (!f) {
      state.SkipWithError("can't open init_data.xml");
      return;
    }
    int rc = parse_init_data_file(f, data);
    fclose(f);
    if (rc != 0) {
      state.SkipWithError("parse_init_data_file failed");
      return;
    }
  }
  // Runs after the timed loop, so the comparison costs the figure nothing. The object is reused,
  // so it is the last parse that is checked.
  report_wrong_field(state, "init_data.xml", wrong_init_data_field(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.init_data_size));
}

void BM_job_file_reader(benchmark::State& state) {
  JOB_DESCRIPTION job;
  for (auto _ : state) {
    // Emptying the lists before each parse keeps the counts checked below, 2 and 4, from depending
    // on the number of iterations.
    job.copy_to_shared.clear();
    job.trickle_triggers.clear();
    job.port_mappings.clear();
    // No path is passed: the working directory must already be the one that holds the generated
    // file.
    if (parse_job_file(job) != 0) {
      state.SkipWithError("parse_job_file failed");
      return;
    }
  }
  report_wrong_field(state, "vbox_job.xml", wrong_job_field(job));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.job_size));
}

// Opens, reads every byte with getc_unlocked, closes.
void BM_getc_loop(benchmark::State& state, const std::string* path, size_t size) {
  for (auto _ : state) {
    FILE* f = fopen(path->c_str(), "r");
    if (!f) {
      state.SkipWithError("can't open the file");
      return;
    }
    unsigned sum = 0;
    size_t count = 0;
    // `c` is an int so that EOF differs from every byte value. The stream is local to this loop,
    // so leaving out the lock on each byte is harmless.
    for (int c; (c = getc_unlocked(f)) != EOF; ++count) sum += static_cast<unsigned>(c);
    fclose(f);
    // Without a use of the sum the compiler could drop the work of adding up the bytes.
    benchmark::DoNotOptimize(sum);
    // The expected size was fixed at registration; a different count means that the time belongs
    // to another amount of work.
    if (count != size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Opens, reads the bytes in 64 KiB blocks, closes.
void BM_fread_blocks(benchmark::State& state, const std::string* path, size_t size) {
  // Allocated once, outside the timed loop, so the figure holds the reads and not the allocation.
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    FILE* f = fopen(path->c_str(), "r");
    if (!f) {
      state.SkipWithError("can't open the file");
      return;
    }
    size_t count = 0;
    // fread returns 0 at the end of the file as well as on an error, and the count below tells the
    // two apart. The init data gives at least 16 full blocks, as 16 * 65536 is 1 MiB.
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), f)) > 0;) count += n;
    fclose(f);
    benchmark::DoNotOptimize(buffer.data());
    if (count != size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Console output as usual; the median CPU time per iteration of every
// benchmark is kept for the summary rows.
struct MEDIAN_REPORTER : benchmark::ConsoleReporter {
  std::map<std::string, double> median_cpu;  // by benchmark name, in ns
  // Once set it stays set, so one failed run is enough to make main return 1.
  bool failed = false;
  // Colours are used only when standard output is a terminal, which keeps escape codes out of
  // redirected output.
  MEDIAN_REPORTER() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed = true;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The function name leaves out suffixes such as the repetition count, so print_rows can
        // look a figure up by the name it was registered under. The time is in the benchmark's own
        // unit, which register_benchmarks sets to nanoseconds.
        median_cpu[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    // The base class still prints the table; this override just picks figures out on the way.
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string throughput_text(size_t bytes, double ns) {
  char buffer[32];
  // Nanoseconds become seconds, then bytes become MiB: 1048576 bytes in 10000000 ns are 0.01 s for
  // 1 MiB, printed as "100.0 MiB/s".
  snprintf(buffer, sizeof buffer, "%.1f MiB/s", bytes / (ns / 1e9) / (1 << 20));
  return buffer;
}

void register_benchmarks() {
  // With an odd number of repetitions the median is the time of one actual repetition, not a mean
  // of two.
  const int repetitions = 9;
  auto configure = [&](benchmark::internal::Benchmark* b) {
    // throughput_text takes nanoseconds and the reporter keeps medians, so both the unit and the
    // repetitions are needed for the summary rows.
    b->Unit(benchmark::kNanosecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
  };
  configure(benchmark::RegisterBenchmark("init_data/reader", BM_init_data_reader));
  // The size is copied at this moment while the path is passed by address, so make_files must have
  // run before.
  configure(benchmark::RegisterBenchmark("init_data/getc_loop", BM_getc_loop, &files.init_data_path,
                                         files.init_data_size));
  configure(benchmark::RegisterBenchmark("init_data/fread_blocks", BM_fread_blocks,
                                         &files.init_data_path, files.init_data_size));
  configure(benchmark::RegisterBenchmark("job_file/reader", BM_job_file_reader));
  configure(benchmark::RegisterBenchmark("job_file/getc_loop", BM_getc_loop, &files.job_path,
                                         files.job_size));
  configure(benchmark::RegisterBenchmark("job_file/fread_blocks", BM_fread_blocks, &files.job_path,
                                         files.job_size));
}

// One row per reader, against reading the bytes one at a time as the
// reader does; the block reads are in the detailed output only.
void print_rows(FILE* rows, const MEDIAN_REPORTER& reporter) {
  struct PAIR {
    const char* figure;
    const char* reader;
    const char* reference;
    size_t bytes;
  };
  // The names must match those in register_benchmarks to the letter; a name that is not found
  // drops its row without a message.
  const PAIR pairs[] = {
      {"init_data.xml 1 MiB vs getc loop", "init_data/reader", "init_data/getc_loop",
       files.init_data_size},
      {"vbox_job.xml vs getc loop", "job_file/reader", "job_file/getc_loop", files.job_size},
  };
  // A reader may take up to three times the CPU time of the byte loop, with exactly 3.0 still
  // meeting the goal.
  const RATIO_GOAL goal{3.0, false};
  for (const PAIR& pair : pairs) {
    auto reader = reporter.median_cpu.find(pair.reader);
    auto reference = reporter.median_cpu.find(pair.reference);
    // A benchmark filter on the command line can leave out either half of a pair, and then there
    // is no ratio to print.
    if (reader == reporter.median_cpu.end() || reference == reporter.median_cpu.end()) continue;
    // The texts show throughput but the ratio is of times: a ratio of 2 means that the reader runs
    // at half the speed of the loop.
    print_row(rows, pair.figure, throughput_text(pair.bytes, reader->second),
              throughput_text(pair.bytes, reference->second), reader->second / reference->second,
              goal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first for two reasons: it takes --rows out of argv before the library would reject it as
  // unknown, and it resolves a relative file name against the directory the program was started
  // in.
  FILE* rows = open_rows(argc, argv);
  if (!rows) return 2;
  // A fresh directory for the files, which becomes the working directory
  // (parse_job_file reads vbox_job.xml from there); both are undone on return.
  TEMP_DIR dir("vmpilot_readers_bench");
  // Declared after `dir` and therefore destroyed before it, so the old working directory is
  // restored before the temporary one is dealt with.
  WORKING_DIR_SCOPE working_dir;
  if (dir.path.empty() || !make_files(dir.path) || !working_dir.enter(dir.path)) {
    perror("readers_bench: benchmark files");
    return 1;
  }
  // Takes the library's own options out of argv; what is left after that is an error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  register_benchmarks();
  MEDIAN_REPORTER reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Leaves before any row is written, so figures from a failed run do not reach the record.
  if (reporter.failed) return 1;
  print_rows(rows, reporter);
  if (rows != stdout) fclose(rows);
  return 0;
}
