/*
 * Works out the usable CPU count as the smaller of two figures: the CPUs in the scheduler's
 * affinity mask and the CPUs' worth of time that control-group quotas allow. The quota side finds
 * the process's groups in one text, then where their hierarchies are mounted in another, and then
 * reads the quota of each folder from the mount down to the group. A quota that cannot be read or
 * parsed counts as no limit. Without a readable affinity mask the count starts from the online
 * processors, or from 1.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cpus.hpp"
#include "platform/cpus_linux.hpp"

namespace pellox_connect::platform {

namespace fs = std::filesystem;

namespace {

// Empty pieces are kept, so even an empty text gives one element and `parts[0]` exists. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::string> first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// mountinfo writes a space, tab, line feed or backslash in a path as a three-digit octal escape.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
      if (ec == std::errc() && p == s.data() + i + 4) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// CPUs' worth of a quota and its period (same unit), rounded up; nothing for "max" or -1.
std::optional<std::size_t> cpus_of(std::string_view quota, std::string_view period) {
  int64_t q = 0, p = 0;
  auto parse = [](std::string_view t, int64_t& v) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (!parse(quota, q) || !parse(period, p) || q <= 0 || p <= 0) return std::nullopt;
  // A remainder adds one: 150000 over 100000 gives 1 + 1 = 2, and 50000 over 100000 gives 0 + 1 =
  // 1.
  return static_cast<std::size_t>(std::max<int64_t>(1, q / p + (q % p != 0)));
}

std::optional<std::size_t> quota_in(const fs::path& dir, bool v2) {
  if (v2) {
    auto line = first_line(dir / "cpu.max");
    if (!line) return std::nullopt;
    auto parts = split(*line, ' ');
    return cpus_of(parts[0], parts.size() > 1 ? parts[1] : "100000");
  }
  auto quota = first_line(dir / "cpu.cfs_quota_us");
  auto period = first_line(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of(*quota, *period);
}

struct Mount {
  std::string root;   // the folder of the hierarchy mounted there
  std::string point;  // where
};

// The group's folder under its mount, then each parent up to the mount itself: the tightest quota.
std::optional<std::size_t> tightest(const Mount& m, std::string_view group, bool v2) {
  std::string_view rel = group;
  if (m.root != "/") {
    // The slash test keeps a sibling with the same prefix from matching: with root "/a/b", group
    // "/a/b/c" becomes "/c", while "/a/bc" counts as outside.
    if (rel.starts_with(m.root) && (rel.size() == m.root.size() || rel[m.root.size()] == '/')) rel.remove_prefix(m.root.size());
    else rel = "";  // the group lies outside what is mounted: only the mount's own folder is known
  }
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::optional<std::size_t> best;
  fs::path dir = fs::path(m.point);
  std::vector<fs::path> chain{dir};
  for (auto part : split(rel, '/')) {
    if (part.empty() || part == "." || part == "..") continue;
    dir /= std::string(part);
    chain.push_back(dir);
  }
  // A folder without a quota is passed over and does not end the walk, since a parent's limit
  // binds its children too.
  for (const auto& d : chain) {
    if (auto q = quota_in(d, v2); q && (!best || *q < *best)) best = q;
  }
  return best;
}

// Gives 0 when the mask cannot be read, which the caller takes as unknown.
std::size_t affinity_cpus() {
  // A mask larger than the default set is needed on hosts of more than 1024 CPUs.
  for (std::size_t n = CPU_SETSIZE; n <= (std::size_t{1} << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    const bool ok = ::sched_getaffinity(0, size, set) == 0;
    // Saved before CPU_FREE, which may change errno.
    const int err = errno;
    const int count = ok ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (ok) return static_cast<std::size_t>(count);
    // EINVAL means the set is smaller than the kernel's mask, so the loop tries again with twice
    // the size; any other error would not go away.
    if (err != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_quota(const fs::path& proc_cgroup, const fs::path& mountinfo) {
  std::string v2_group;
  std::string v1_group;
  bool have_v2 = false, have_v1 = false;
  {
    std::ifstream in(proc_cgroup);
    for (std::string line; std::getline(in, line);) {
      // hierarchy-id:controllers:path (the path itself may hold colons)
      const auto a = line.find(':');
      const auto b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
      const std::string path = line.substr(b + 1);
      // In "0::/x" the controllers are empty, which marks the v2 group. In "4:cpu,cpuacct:/x" the
      // names are compared whole, so "cpuset" is not taken for "cpu".
      if (line.compare(0, a, "0") == 0 && controllers.empty()) {
        v2_group = path;
        have_v2 = true;
      } else if (auto names = split(controllers, ','); std::find(names.begin(), names.end(), "cpu") != names.end()) {
        v1_group = path;
        have_v1 = true;
      }
    }
  }
  if (!have_v2 && !have_v1) return std::nullopt;
  std::optional<Mount> v2_mount, v1_mount;
  {
    std::ifstream in(mountinfo);
    for (std::string line; std::getline(in, line);) {
      // The number of optional fields before the dash varies, so the line is cut there first: root
      // and mount point are fields 3 and 4 on the left, file system type and its options are 0 and
      // 2 on the right.
      const auto dash = line.find(" - ");
      if (dash == std::string::npos) continue;
      const auto fields = split(std::string_view(line).substr(0, dash), ' ');
      const auto tail = split(std::string_view(line).substr(dash + 3), ' ');
      if (fields.size() < 5 || tail.size() < 3) continue;
      Mount m{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
      if (tail[0] == "cgroup2" && !v2_mount) {
        v2_mount = std::move(m);
      } else if (tail[0] == "cgroup" && !v1_mount) {
        const auto options = split(tail[2], ',');
        if (std::find(options.begin(), options.end(), "cpu") != options.end()) v1_mount = std::move(m);
      }
    }
  }
  std::optional<std::size_t> best;
  auto take = [&](std::optional<std::size_t> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  // Both hierarchies can be mounted at once, so each one counts when its group and its mount are
  // known.
  if (have_v2 && v2_mount) take(tightest(*v2_mount, v2_group, true));
  if (have_v1 && v1_mount) take(tightest(*v1_mount, v1_group, false));
  return best;
}

std::size_t usable_cpus() {
  std::size_t cpus = affinity_cpus();
  if (cpus == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  // The quota can only lower the count: 8 CPUs with a quota of 2 give 2, with a quota of 16 they
  // stay 8.
  if (auto quota = cgroup_cpu_quota("/proc/self/cgroup", "/proc/self/mountinfo"); quota && *quota < cpus) cpus = *quota;
  return std::max<std::size_t>(cpus, 1);
}

}  // namespace pellox_connect::platform
