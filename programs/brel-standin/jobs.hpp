// The background jobs of the scripted agent. A job writes three lines,
// echoes each input line, and on the input "descartar" writes five more
// lines and drops the oldest output, so a reader that was behind gets a
// reset. It runs until it is killed.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "json_fields.hpp"
#include "responses.hpp"

namespace standin {

class JobTable {
 public:
  // Starts job `id` running `command` and announces it.
  void start(const std::string& id, const std::string& command);
  // Every job, as jobs_list answers.
  json list();
  // job_output, job_stdin, job_resize or job_kill.
  Reply request(const std::string& type, const json& request);

 private:
  struct Job {
    std::string id;
    std::string command;
    std::string status = "running";
    long long started_at = 0;
    long long ended_at = 0;
    std::string output;    // what is still kept
    std::size_t base = 0;  // bytes dropped before `output`
    std::string input;     // an input line not ended yet
  };

  static json job_json(const Job& job);
  // Callers hold mutex_.
  void announce(const Job& job);

  std::mutex mutex_;
  std::map<std::string, Job> jobs_;
};

}  // namespace standin
