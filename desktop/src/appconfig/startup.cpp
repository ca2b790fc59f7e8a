/*
 * Builds the application context on a dedicated pthread and turns a failure there into a message.
 * StartupContext passes RunOnContextThread a closure that fills a local optional; RunJob calls it
 * on the new thread and records an exception's text in the shared ThreadJob. The caller reads both
 * results only after the join, so they need no lock.
 */
#include "appconfig/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace velarion::desktop::appconfig {
namespace {

struct ThreadJob {
  const std::function<void()>* body;
  std::optional<std::string> failure;
};

void* RunJob(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // No exception may leave a thread's top function.
  try {
    (*job->body)();
  } catch (const std::exception& e) {
    job->failure = std::string("building the generated context failed during creation: ") + e.what();
  } catch (...) {
    job->failure = "building the generated context failed during creation: unknown error";
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> RunOnContextThread(const std::function<void()>& body) {
  ThreadJob job{&body, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  // rc keeps the first error: if the stack size is refused, no thread is created and that code
  // reaches the message.
  if (rc == 0) rc = pthread_create(&thread, &attr, &RunJob, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc);
  // The thread uses job and body through pointers into the caller's frames, so returning before
  // the join would leave them dangling.
  pthread_join(thread, nullptr);
  return job.failure;
}

AppContext StartupContext(assets::AssetTable assets, bool dev_mode) {
  std::optional<AppContext> context;
  std::optional<std::string> failure =
      RunOnContextThread([&] { context.emplace(GeneratedContext(std::move(assets), dev_mode)); });
  if (failure || !context) {
    std::fprintf(stderr, "velarion_app: %s\n", failure ? failure->c_str() : "no application context was built");
    std::fflush(stderr);
    std::exit(kStartupFailureExit);
  }
  return std::move(*context);
}

}  // namespace velarion::desktop::appconfig
