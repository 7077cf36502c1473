/*
 * Turns a trial's plan and report into a readable summary or one JSON line. The layout printer
 * shows the image, protected areas, storage runs and redirection-table sizes. The outcome printer
 * then shows the workload counts, storage use and the restart check, and ends with PASS or FAIL.
 * PrintTrialJson carries the same figures as one object. When no workload ran, it stops after the
 * layout with result "booted".
 */
#include "cli/trial_report.h"

#include <nlohmann/json.hpp>
#include <string>

namespace cli {
namespace {

// Counts 512-byte sectors, so 2048 sectors make one MiB: 131072 sectors print as "64.0 MiB".
std::string Mib(uint64_t sectors) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(sectors) / 2048.0);
  return text;
}

}  // namespace

void PrintLayoutText(std::FILE* out, const trial::TrialPlan& plan, const trial::TrialReport& r) {
  std::fprintf(out, "image: %s, %llu sectors (%s)\n", plan.image.c_str(),
               static_cast<unsigned long long>(r.disk_sectors), Mib(r.disk_sectors).c_str());
  std::fprintf(out, "protected areas:");
  // Only the first item goes without a leading comma, giving " 63-100 (type 7), 200-300 (type
  // 12)".
  for (size_t i = 0; i < plan.layout.areas.size(); ++i) {
    const auto& a = plan.layout.areas[i];
    std::fprintf(out, "%s %u-%u (type %u)", i == 0 ? "" : ",", a.start, a.end, a.type);
  }
  std::fprintf(out, "\nstorage runs:");
  for (size_t i = 0; i < plan.layout.runs.size(); ++i) {
    const auto& run = plan.layout.runs[i];
    std::fprintf(out, "%s %u+%u", i == 0 ? "" : ",", run.start, run.length);
  }
  // The same line ends with the storage total, the space the runs give as scratch during
  // protection.
  std::fprintf(out, ": %u sectors (%s), scratch while protected\n", r.storage_sectors,
               Mib(r.storage_sectors).c_str());
  const trial::TableReport& t = r.tables;
  // Each shift is printed both raw and as a count: bitmap shift 3 shows "1 bit per 8 sectors".
  std::fprintf(out,
               "redirection tables: bitmap %u bytes (bitmap shift %u: 1 bit per %u sectors), "
               "%u buckets, %u bytes (table shift %u: 1 bucket per %u sectors), "
               "node-pool block %u bytes (%u extents)\n",
               t.bitmap_bytes, t.bitmap_shift, 1u << t.bitmap_shift, t.bucket_count, t.bucket_bytes,
               t.table_shift, 1u << t.table_shift, t.node_block_bytes, t.nodes_per_block);
}

void PrintOutcomeText(std::FILE* out, const trial::TrialReport& r) {
  const trial::WorkloadStats& w = r.workload;
  std::fprintf(
      out,
      "workload: %llu writes (%llu sectors), %llu reads (%llu sectors), %llu across an "
      "area's edge, %llu writes refused for want of room for new extents\n",
      static_cast<unsigned long long>(w.writes), static_cast<unsigned long long>(w.sectors_written),
      static_cast<unsigned long long>(w.reads), static_cast<unsigned long long>(w.sectors_read),
      static_cast<unsigned long long>(w.straddling),
      static_cast<unsigned long long>(w.refused_writes));
  // A zero storage size prints 0.0% instead of dividing by zero. Otherwise 1024 used of 131072
  // gives 0.8%, in double since 100.0 comes first.
  double percent = r.storage_sectors == 0 ? 0.0 : 100.0 * r.sectors_used / r.storage_sectors;
  std::fprintf(out,
               "redirection: %u sectors redirected; storage used %u of %u sectors (%.1f%%); "
               "%u map extents in %u node-pool block(s), %u nodes free in the current one\n",
               r.sectors_used, r.sectors_used, r.storage_sectors, percent, r.extents, r.node_blocks,
               r.nodes_free);
  std::fprintf(out,
               "restart: %u map extents; %llu digest blocks changed; %llu unprotected sectors "
               "lost their last write; %llu wrong reads and %llu failed requests during the "
               "workload\n",
               r.extents_after_restart, static_cast<unsigned long long>(r.changed_blocks),
               static_cast<unsigned long long>(r.lost_unprotected),
               static_cast<unsigned long long>(w.wrong_reads),
               static_cast<unsigned long long>(w.failed_requests));
  // Workload problems are prefixed; problems from the check after the restart are only indented.
  for (const auto& p : w.problems) std::fprintf(out, "  during the workload: %s\n", p.c_str());
  for (const auto& p : r.verify_problems) std::fprintf(out, "  %s\n", p.c_str());
  if (r.passed) {
    std::fprintf(out,
                 "PASS: every read returned the last write; after the restart every protected "
                 "sector outside the storage runs reads as before the first boot and every "
                 "unprotected sector holds the last data written\n");
  } else {
    std::fprintf(out, "FAIL: the protected disk did not behave as it must (see above)\n");
  }
}

// ordered_json keeps keys in insertion order, so the output follows the order of the assignments
// below.
void PrintTrialJson(std::FILE* out, const trial::TrialPlan& plan, const trial::TrialReport& r) {
  nlohmann::ordered_json j;
  j["image"] = plan.image;
  j["disk_sectors"] = r.disk_sectors;
  j["areas"] = nlohmann::ordered_json::array();
  for (const auto& a : plan.layout.areas) {
    j["areas"].push_back({{"start", a.start}, {"end", a.end}, {"type", a.type}});
  }
  j["runs"] = nlohmann::ordered_json::array();
  for (const auto& run : plan.layout.runs) {
    j["runs"].push_back({{"start", run.start}, {"length", run.length}});
  }
  j["storage_sectors"] = r.storage_sectors;
  const trial::TableReport& t = r.tables;
  j["tables"] = {{"bitmap_bytes", t.bitmap_bytes},         {"bitmap_shift", t.bitmap_shift},
                 {"bucket_bytes", t.bucket_bytes},         {"bucket_count", t.bucket_count},
                 {"table_shift", t.table_shift},           {"node_block_bytes", t.node_block_bytes},
                 {"nodes_per_block", t.nodes_per_block}};
  // Without a workload there are no counts to report, so the object holds the layout and tables
  // and then ends.
  if (!r.workload_ran) {
    j["result"] = "booted";
    // dump(-1) writes one compact line; replace puts U+FFFD in place of bad UTF-8 instead of
    // throwing.
    std::fprintf(out, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return;
  }
  const trial::WorkloadStats& w = r.workload;
  // The request count comes from the plan, and every other figure comes from the workload stats.
  j["workload"] = {{"requests", plan.requests},      {"writes", w.writes},
                   {"sectors_written", w.sectors_written}, {"reads", w.reads},
                   {"sectors_read", w.sectors_read}, {"straddling", w.straddling},
                   {"refused_writes", w.refused_writes}, {"wrong_reads", w.wrong_reads},
                   {"failed_requests", w.failed_requests}, {"problems", w.problems}};
  j["sectors_used"] = r.sectors_used;
  j["extents"] = r.extents;
  j["node_blocks"] = r.node_blocks;
  j["nodes_free"] = r.nodes_free;
  // node_pool_dry appears only in the JSON; the text output has no line for it.
  j["node_pool_dry"] = r.node_pool_dry;
  j["restart"] = {{"extents", r.extents_after_restart},
                  {"changed_blocks", r.changed_blocks},
                  {"lost_unprotected", r.lost_unprotected}};
  j["problems"] = r.verify_problems;
  j["result"] = r.passed ? "PASS" : "FAIL";
  // Problem texts may quote bytes from the image: never let them break the output.
  std::fprintf(out, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace cli
