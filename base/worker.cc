#include "base/worker.h"

namespace tovira::base::detail {

namespace {

struct WorkerJob {
  std::function<void()> work;
  std::function<void()> done;
};

void runJob(GTask*, gpointer, gpointer data, GCancellable*) {
  static_cast<WorkerJob*>(data)->work();
}

void finishJob(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<WorkerJob*>(g_task_get_task_data(G_TASK(result)));
  // Whatever the job holds is released here, on the loop's thread, whichever thread drops the
  // task last.
  auto done = std::move(job->done);
  job->work = nullptr;
  done();
}

} // namespace

void runInWorkerThread(std::function<void()> work, std::function<void()> done) {
  auto* job = new WorkerJob{std::move(work), std::move(done)};
  GTask* task = g_task_new(nullptr, nullptr, &finishJob, nullptr);
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<WorkerJob*>(data); });
  g_task_run_in_thread(task, &runJob);
  g_object_unref(task);
}

} // namespace tovira::base::detail
