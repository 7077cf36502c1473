/*
 * Renders a trial in two forms: PrintLayoutText and PrintOutcomeText write lines for people, and
 * PrintTrialJson writes the same plan and report as one JSON object on one line. All three only
 * read the TrialPlan and TrialReport they are given and write to the caller's stream. The two text
 * printers are separate, so the layout can be shown without an outcome. The JSON leaves out the
 * workload and restart fields when the report says no workload ran.
 */
#include "tools/trial_report.h"

#include <string>

namespace korvane {
namespace {

// Converts a sector count to mebibytes with one decimal: 2048 sectors of 512 bytes make one MiB,
// so 3072 sectors print as "1.5 MiB".
std::string Mib(uint64_t sectors) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(sectors) / 2048.0);
  return text;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The unsigned copy keeps bytes of 0x80 and above out of the control-character test, where a
    // signed char would be negative.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Writes four lines: the image and its size, the plan's protected areas, the plan's storage runs
// with the report's storage total, and the sizes the report gives for the redirection tables.
void PrintLayoutText(std::FILE* out, const TrialPlan& plan, const TrialReport& r) {
  std::fprintf(out, "image: %s, %llu sectors (%s)\n", plan.image.c_str(),
               static_cast<unsigned long long>(r.disk_sectors), Mib(r.disk_sectors).c_str());
  std::fprintf(out, "protected areas:");
  for (size_t i = 0; i < plan.layout.areas.size(); ++i) {
    const auto& a = plan.layout.areas[i];
    // Every item but the first gets a comma before it, so two areas print as " 0-99 (type 1),
    // 200-299 (type 2)" with no trailing comma.
    std::fprintf(out, "%s %u-%u (type %u)", i == 0 ? "" : ",", a.start, a.end, a.type);
  }
  std::fprintf(out, "\nstorage runs:");
  for (size_t i = 0; i < plan.layout.runs.size(); ++i) {
    const auto& run = plan.layout.runs[i];
    std::fprintf(out, "%s %u+%u", i == 0 ? "" : ",", run.start, run.length);
  }
  std::fprintf(out, ": %u sectors (%s), scratch while protected\n", r.storage_sectors,
               Mib(r.storage_sectors).c_str());
  const TableReport& t = r.tables;
  // A shift of s means one bitmap bit or one bucket covers 2^s sectors, printed as 1u << s, so a
  // bitmap shift of 3 prints "1 bit per 8 sectors".
  std::fprintf(out,
               "redirection tables: bitmap %u bytes (bitmap shift %u: 1 bit per %u sectors), "
               "%u buckets, %u bytes (table shift %u: 1 bucket per %u sectors), "
               "node-pool block %u bytes (%u extents)\n",
               t.bitmap_bytes, t.bitmap_shift, 1u << t.bitmap_shift, t.bucket_count, t.bucket_bytes,
               t.table_shift, 1u << t.table_shift, t.node_block_bytes, t.nodes_per_block);
}

// Writes the workload counts, the redirection state at the end of the first boot, the restart
// counts and any recorded problem lines. It ends with a PASS or FAIL line chosen only by
// report.passed.
void PrintOutcomeText(std::FILE* out, const TrialReport& r) {
  const WorkloadStats& w = r.workload;
  std::fprintf(
      out,
      "workload: %llu writes (%llu sectors), %llu reads (%llu sectors), %llu across an "
      "area's edge, %llu writes refused for want of room for new extents\n",
      static_cast<unsigned long long>(w.writes), static_cast<unsigned long long>(w.sectors_written),
      static_cast<unsigned long long>(w.reads), static_cast<unsigned long long>(w.sectors_read),
      static_cast<unsigned long long>(w.straddling),
      static_cast<unsigned long long>(w.refused_writes));
  // Guards against a layout without storage, which would otherwise divide by zero; with 4096
  // storage sectors and 1024 used it prints 25.0%.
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
  // Workload problems are labelled as such; problems found after the restart are printed bare;
  // both kinds are indented two spaces.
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

// Fields appear in a fixed order, and every string taken from the plan or the report passes
// through JsonString so that quotes and control characters cannot break the object.
void PrintTrialJson(std::FILE* out, const TrialPlan& plan, const TrialReport& r) {
  // Widens each count to unsigned long long so that it matches %llu whatever the field's own
  // width.
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(out, "{\"image\":%s,\"disk_sectors\":%llu,\"areas\":[",
               JsonString(plan.image).c_str(), u(r.disk_sectors));
  for (size_t i = 0; i < plan.layout.areas.size(); ++i) {
    const auto& a = plan.layout.areas[i];
    std::fprintf(out, "%s{\"start\":%u,\"end\":%u,\"type\":%u}", i == 0 ? "" : ",", a.start, a.end,
                 a.type);
  }
  std::fprintf(out, "],\"runs\":[");
  for (size_t i = 0; i < plan.layout.runs.size(); ++i) {
    const auto& run = plan.layout.runs[i];
    std::fprintf(out, "%s{\"start\":%u,\"length\":%u}", i == 0 ? "" : ",", run.start, run.length);
  }
  const TableReport& t = r.tables;
  std::fprintf(out,
               "],\"storage_sectors\":%u,\"tables\":{\"bitmap_bytes\":%u,\"bitmap_shift\":%u,"
               "\"bucket_bytes\":%u,\"bucket_count\":%u,\"table_shift\":%u,"
               "\"node_block_bytes\":%u,\"nodes_per_block\":%u}",
               r.storage_sectors, t.bitmap_bytes, t.bitmap_shift, t.bucket_bytes, t.bucket_count,
               t.table_shift, t.node_block_bytes, t.nodes_per_block);
  // A boot-only trial closes the object here with result "booted", so the workload, redirection
  // and restart fields are absent rather than zero.
  if (!r.workload_ran) {
    std::fprintf(out, ",\"result\":\"booted\"}\n");
    return;
  }
  const WorkloadStats& w = r.workload;
  std::fprintf(out,
               ",\"workload\":{\"requests\":%llu,\"writes\":%llu,\"sectors_written\":%llu,"
               "\"reads\":%llu,\"sectors_read\":%llu,\"straddling\":%llu,\"refused_writes\":%llu,"
               "\"wrong_reads\":%llu,\"failed_requests\":%llu,\"problems\":[",
               u(plan.requests), u(w.writes), u(w.sectors_written), u(w.reads), u(w.sectors_read),
               u(w.straddling), u(w.refused_writes), u(w.wrong_reads), u(w.failed_requests));
  for (size_t i = 0; i < w.problems.size(); ++i) {
    std::fprintf(out, "%s%s", i == 0 ? "" : ",", JsonString(w.problems[i]).c_str());
  }
  // node_pool_dry is written as a bare JSON true or false, not as a string.
  std::fprintf(out,
               "]},\"sectors_used\":%u,\"extents\":%u,\"node_blocks\":%u,\"nodes_free\":%u,"
               "\"node_pool_dry\":%s,\"restart\":{\"extents\":%u,"
               "\"changed_blocks\":%llu,\"lost_unprotected\":%llu},\"problems\":[",
               r.sectors_used, r.extents, r.node_blocks, r.nodes_free,
               r.node_pool_dry ? "true" : "false", r.extents_after_restart, u(r.changed_blocks),
               u(r.lost_unprotected));
  for (size_t i = 0; i < r.verify_problems.size(); ++i) {
    std::fprintf(out, "%s%s", i == 0 ? "" : ",", JsonString(r.verify_problems[i]).c_str());
  }
  // With "booted" above, "PASS" and "FAIL" are the only result values a reader of the JSON meets.
  std::fprintf(out, "],\"result\":\"%s\"}\n", r.passed ? "PASS" : "FAIL");
}

}  // namespace korvane
