#include "ws/lesson_messages.h"

#include <memory>
#include <string>

#include "lessons/host.h"
#include "lessons/lesson_chat.h"
#include "lessons/lessons.h"
#include "ws/frames.h"

namespace velarion::ws {
namespace {

// The server as the lessons see it. The server outlives every task the lessons start on it:
// Stop waits for them.
class ServerHost : public lessons::Host {
 public:
  explicit ServerHost(Server& server) : s_(server) {}

  std::shared_ptr<chat::ChatHandler> chat() const override { return s_.chat(); }
  std::shared_ptr<session::ToolExecutor> tools() const override { return s_.session(); }
  std::shared_ptr<education::Engine> edu() const override { return s_.edu(); }
  std::shared_ptr<const education::KnowledgeIndex> knowledge_index() const override { return s_.knowledge_index(); }
  std::string DawName() const override { return s_.GetDawName(); }
  std::string DawSuffix() const override { return Server::DawSuffix(s_.GetDawName()); }
  bool Go(std::function<void(const ContextPtr&)> fn) override { return s_.Go(std::move(fn)); }
  std::string BusyText() const override { return Server::kBusyText; }
  // A lesson's work is Learn's: it holds and stops Learn's slot, never a Create turn.
  void SetCancel(std::shared_ptr<CancelFunc> cancel) override { s_.SetCancelChat("learn", std::move(cancel)); }
  void ClearCancel(const std::shared_ptr<CancelFunc>& cancel) override { s_.ClearCancelChat(cancel); }
  void CancelGeneration() override {
    if (auto cancel = s_.CancelChat("learn")) (*cancel)();
  }

 private:
  Server& s_;
};

lessons::SendFunc Reply(Server& s, const ClientPtr& c) {
  return [&s, c](const Json& message) { s.Send(c, message); };
}

// A client whose lesson step runs waits for it: its connection is never the one closed to
// make room for a newcomer while the step runs. The step's route outlives the step (a later
// resume takes it over) and knows nothing of connections, so it holds the client weakly: a
// connection that closes leaves it at once, and its slot is free.
lessons::Requester From(Server& s, const ClientPtr& c) {
  std::weak_ptr<Client> weak = c;
  return {[&s, weak](const Json& message) {
            if (auto client = weak.lock(); client && !client->gone) s.Send(client, message);
          },
          [weak](bool hold) {
            if (auto client = weak.lock()) client->conn->HoldPlace(hold);
          },
          c->id,
          [weak] {
            auto client = weak.lock();
            return client && !client->gone;
          }};
}

using LessonsPtr = std::shared_ptr<lessons::Lessons>;

void OnGetCourseLessons(const LessonsPtr& lessons, Server& s, const ClientPtr& c, const Json& frame) {
  std::string course_id;
  (void)ReadText(frame, "course_id", course_id);
  lessons->SendCourseLessons(course_id, Reply(s, c));
}

void OnSelectCourse(const LessonsPtr& lessons, Server& s, const ClientPtr& c, const Json& frame) {
  std::string course_id;
  (void)ReadText(frame, "course_id", course_id);
  lessons->SelectCourse(course_id, Reply(s, c));
}

void OnGotoStep(const LessonsPtr& lessons, Server& s, const ClientPtr& c, const Json& frame) {
  std::string lesson_id;
  const Json* n = Find(frame, "step_number");
  if (!ReadText(frame, "lesson_id", lesson_id) || (n && !n->is_null() && !n->is_number_integer())) {
    return s.Send(c, ErrorFrame("Invalid goto_step payload"));
  }
  lessons->GotoStep(lesson_id, n ? *n : Json(), Reply(s, c));
}

void OnLessonStart(const LessonsPtr& lessons, Server& s, const ClientPtr& c, const Json& frame) {
  std::string lesson_id;
  const Json* retry = Find(frame, "retry");
  if (!ReadText(frame, "lesson_id", lesson_id) || (retry && !retry->is_null() && !retry->is_boolean())) {
    return s.Send(c, ErrorFrame("Invalid lesson_start payload"));
  }
  lessons->Start(lesson_id, From(s, c), retry && retry->is_boolean() && retry->get<bool>());
}

void OnLessonAdvance(const LessonsPtr& lessons, Server& s, const ClientPtr& c, const Json& frame) {
  std::string lesson_id;
  const Json* skip = Find(frame, "skip");
  if (!ReadText(frame, "lesson_id", lesson_id) || (skip && !skip->is_null() && !skip->is_boolean())) {
    return s.Send(c, ErrorFrame("Invalid lesson_advance payload"));
  }
  lessons->Advance(lesson_id, skip && skip->is_boolean() && skip->get<bool>(), From(s, c));
}

}  // namespace

void RegisterLessonHandlers(Server& server) {
  auto taught = std::make_shared<lessons::Lessons>(std::make_shared<ServerHost>(server));
  // Binds one of the handlers above to this server's lessons.
  auto bind = [taught](void (*handler)(const LessonsPtr&, Server&, const ClientPtr&, const Json&)) {
    return [taught, handler](Server& s, const ClientPtr& c, const Json& frame) { handler(taught, s, c, frame); };
  };
  server.Handle("get_education_state", [](Server& s, const ClientPtr& c, const Json&) { SendEducationState(s, c); });
  server.Handle("get_course_lessons", bind(OnGetCourseLessons));
  server.Handle("select_course", bind(OnSelectCourse));
  server.Handle("goto_step", bind(OnGotoStep));
  server.Handle("lesson_start", bind(OnLessonStart));
  server.Handle("lesson_advance", bind(OnLessonAdvance));
  server.Handle("lesson_leave", [taught](Server& s, const ClientPtr& c, const Json&) { taught->Leave(Reply(s, c)); });
  server.Handle("get_lesson_chat", [](Server& s, const ClientPtr& c, const Json&) {
    ServerHost host(s);
    s.Send(c, lessons::LessonChat(host));
  });
  server.Handle("reset_progress",
                [taught](Server& s, const ClientPtr& c, const Json&) { taught->ResetProgress(Reply(s, c)); });
}

void SendEducationState(Server& server, const ClientPtr& client) {
  ServerHost host(server);
  lessons::SendEducationState(host, Reply(server, client));
}

void RestoreActiveLessonState(Server& server, const ClientPtr&) {
  ServerHost host(server);
  lessons::RestoreActiveLesson(host);
}

}  // namespace velarion::ws
