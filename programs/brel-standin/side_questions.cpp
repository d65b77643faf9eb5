/*
 * Streams the answer to one side question at a time on a worker thread and keeps the resulting
 * records. start launches the worker, cancel raises a flag that it checks before each word, and
 * history reads the records; mutex_ covers the flag and the records. thread_ itself has no lock,
 * so start and join belong on one thread, and join must run before the object is destroyed because
 * the worker uses `this`.
 */
#include "side_questions.hpp"

#include <algorithm>
#include <string>

#include "environment.hpp"
#include "output.hpp"
#include "prompt_reading.hpp"
#include "responses.hpp"
#include "stamps.hpp"

namespace standin {

void SideQuestions::start(const json& id, const json& request) {
  // Assigning to a thread that is still joinable would terminate the program. Waiting here also
  // keeps the reset of cancelled_ from reviving an answer that was being cancelled.
  if (thread_.joinable()) thread_.join();
  // `request` must hold a string `question`; its presence is not checked here.
  std::string question = request["question"];
  std::string record_id = text_of(request, "recordId", "btw-" + random_hex(4));
  {
    std::lock_guard lock(mutex_);
    cancelled_ = false;
  }
  thread_ = std::thread([this, id, question, record_id] {
    std::string answer = "Resposta lateral do agente de teste: " + question;
    std::string sent;
    for (const auto& w : words(answer)) {
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) break;
      }
      sent += w;
      output.frame(json{{"type", "btw_delta"}, {"recordId", record_id}, {"delta", w}});
      pace();
    }
    json record;
    {
      std::lock_guard lock(mutex_);
      // A cancelled answer is recorded too, with the words sent so far. Continuing a record that
      // holds "A" with "B" leaves "A\n\nB" and the first question.
      auto it = std::find_if(records_.begin(), records_.end(),
                             [&](const json& r) { return r["id"] == record_id; });
      if (it != records_.end()) {
        (*it)["answer"] = text_of(*it, "answer") + "\n\n" + sent;
        record = *it;
      } else {
        record =
            json{{"id", record_id}, {"question", question}, {"answer", sent}, {"at", now_ms()}};
        records_.push_back(record);
      }
    }
    // Sent from the copy, after the lock is released, so a slow write does not hold up cancel or
    // history.
    output.frame(json{{"type", "btw_record"}, {"record", record}});
    respond(id, "btw", json{{"record", record}});
  });
}

void SideQuestions::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

json SideQuestions::history() {
  std::lock_guard lock(mutex_);
  return json{{"records", records_}};
}

void SideQuestions::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace standin
