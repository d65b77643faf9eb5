// Side questions (btw): answered beside the turn, on a thread of their own so
// that btw_cancel (and any other request) is read while the answer streams.
#pragma once

#include <mutex>
#include <thread>

#include "json_fields.hpp"

namespace standin {

class SideQuestions {
 public:
  // Streams the answer to a btw request as btw_delta frames, then sends the
  // record as a btw_record frame and as the reply to `id`. A known record id
  // continues that record. Waits for the previous answer first.
  void start(const json& id, const json& request);
  // Stops the answer that streams (btw_cancel, end of input).
  void cancel();
  // Every record so far, as get_btw_history answers.
  json history();
  // Waits for the answer that streams.
  void join();

 private:
  std::mutex mutex_;  // guards the two below
  json records_ = json::array();
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace standin
