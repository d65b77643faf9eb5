/*
 * Keeps scripted background jobs in memory and plays their output without starting a process. A
 * job begins with three lines; requests then read its output, feed its input or mark it cancelled,
 * and changes go out as frames through announce. One mutex covers the table and stays held while
 * announcing, so frames leave in the order of the changes. Byte positions count from a job's first
 * output, dropped bytes included.
 */
#include "jobs.hpp"

#include <algorithm>

#include "output.hpp"
#include "stamps.hpp"

namespace standin {

void JobTable::start(const std::string& id, const std::string& command) {
  std::lock_guard lock(mutex_);
  Job& job = jobs_[id];
  job.id = id;
  job.command = command;
  job.started_at = now_ms();
  job.output = "linha 1\r\nlinha 2\r\nlinha 3\r\n";
  announce(job);
}

json JobTable::list() {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (auto& [_, job] : jobs_) list.push_back(job_json(job));
  return json{{"jobs", list}};
}

Reply JobTable::request(const std::string& type, const json& request) {
  auto job_id = string_field(request, "jobId");
  if (!job_id) return fail(job_id.error());
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(*job_id);
  if (it == jobs_.end()) return fail(RequestError{"no job " + *job_id, "not_found"});
  Job& job = it->second;
  if (type == "job_output") {
    long long from = request.contains("fromByte") && request["fromByte"].is_number()
                         ? request["fromByte"].get<long long>()
                         : 0;
    long long max = request.contains("maxBytes") && request["maxBytes"].is_number()
                        ? request["maxBytes"].get<long long>()
                        : 262144;
    // A reader that asks for dropped bytes restarts at the oldest kept one. If "descartar" is a
    // new job's first input, base becomes 54 and 18 bytes are kept: fromByte 27 gives a reset and
    // starts at 0, while fromByte 63 starts at 9, the second kept line.
    bool reset = from < static_cast<long long>(job.base);
    std::size_t at = reset ? 0 : static_cast<std::size_t>(from) - job.base;
    // substr throws for a start beyond the end, so a position at or past it gives an empty chunk.
    // A negative maxBytes counts as 0.
    std::string chunk = at < job.output.size()
                            ? job.output.substr(at, static_cast<std::size_t>(std::max(0LL, max)))
                            : "";
    return json{{"reset", reset},
                {"chunk", chunk},
                {"nextByte", job.base + at + chunk.size()},
                {"totalBytes", job.base + job.output.size()}};
  }
  if (type == "job_kill") {
    // Killing a job that has already ended answers false, keeps its first end time and announces
    // nothing.
    bool killed = job.status == "running";
    if (killed) {
      job.status = "cancelled";
      job.ended_at = now_ms();
      announce(job);
    }
    return json{{"killed", killed}};
  }
  if (type == "job_resize") return json(nullptr);
  // job_stdin
  if (job.status != "running") return fail(RequestError{"job " + *job_id + " has ended", ""});
  auto data = string_field(request, "data");
  if (!data) return fail(data.error());
  job.input += *data;
  std::size_t end;
  // Input may arrive in parts: "ab" waits in job.input until a later "c\r\n" completes "abc". The
  // \n left over then forms an empty line, which is skipped, so \r\n ends a line just once.
  while ((end = job.input.find_first_of("\r\n")) != std::string::npos) {
    std::string line = job.input.substr(0, end);
    job.input.erase(0, end + 1);
    if (line.empty()) continue;
    if (line == "descartar") {
      job.output += "linha 4\r\nlinha 5\r\nlinha 6\r\n";
      // The oldest output goes: everything up to the end of "linha 6".
      job.base += job.output.size();
      job.output = "linha 7\r\nlinha 8\r\n";
    } else {
      job.output += "eco: " + line + "\r\n";
    }
  }
  announce(job);
  return json(nullptr);
}

json JobTable::job_json(const Job& job) {
  json j{{"id", job.id},         {"type", "shell"},
         {"status", job.status}, {"command", job.command},
         {"label", job.command}, {"startedAt", job.started_at},
         {"stdin", true},        {"totalBytes", job.base + job.output.size()}};
  // ended_at is still 0 while the job runs, so the duration is given only afterwards.
  if (job.status != "running") j["durationMs"] = job.ended_at - job.started_at;
  return j;
}

void JobTable::announce(const Job& job) {
  output.frame(json{{"type", "job_update"}, {"job", job_json(job)}});
  output.frame(json{
      {"type", "job_activity"}, {"jobId", job.id}, {"totalBytes", job.base + job.output.size()}});
}

}  // namespace standin
