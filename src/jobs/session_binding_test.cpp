#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using BindingSink = jobtest::RecordingSink;

// A job that runs a real bash script, its output going to the job.
JobFunc bindingBashJob(std::string script) {
  return jobtest::GuardedCommandJob(nullptr, {"bash", "--noprofile", "--norc", "-c", script});
}

void bindingWaitDone(const std::shared_ptr<Job>& job) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  ASSERT_TRUE(job->Done()->Wait(ctx)) << job->ID;
  cancel();
}

// Reads the job's output until `want` shows up (bounded).
std::string bindingOutputUntil(Manager& m, std::string_view session, std::string_view id,
                               std::string_view want) {
  std::string got;
  for (int i = 0; i < 5000 && got.find(want) == std::string::npos; ++i) {
    got += std::get<0>(m.OutputForSession(session, id));
    if (got.find(want) == std::string::npos) std::this_thread::sleep_for(2ms);
  }
  return got;
}

std::string bindingReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool bindingExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

TEST(JobBindingTest, FirstBindingMovesFilesAndAdoptsJobsWithoutSession) {
  testsupport::TempDir tmp;
  auto m = NewManager(nullptr);
  auto finished = m->Start("bash", "echo", bindingBashJob("echo finished-out"));
  bindingWaitDone(finished);
  auto running = m->Start("bash", "sleeper", bindingBashJob("echo early; exec sleep 300"));
  ASSERT_EQ(bindingOutputUntil(*m, "", running->ID, "early"), "early\n");
  const std::string old_dir = m->TempRoot() + "/default";
  ASSERT_TRUE(bindingExists(old_dir + "/bash-1.json"));
  std::ofstream(old_dir + "/stray.txt") << "x";

  m->SetActiveSessionPath("S", tmp / "s.jsonl");
  const std::string dir = tmp / "s.jobs";
  // Every file moved except those of the running job, which still writes its log.
  for (const char* name : {"bash-1.log", "bash-1.json", "stray.txt"}) {
    EXPECT_TRUE(bindingExists(dir + "/" + name)) << name;
    EXPECT_FALSE(bindingExists(old_dir + "/" + name)) << name;
  }
  EXPECT_TRUE(bindingExists(old_dir + "/bash-2.log"));
  EXPECT_TRUE(bindingExists(old_dir + "/bash-2.json"));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(finished->SessionID(), "S");
  EXPECT_EQ(running->SessionID(), "S");
  EXPECT_EQ(finished->ArtifactPath(), dir + "/bash-1.log");
  EXPECT_EQ(running->ArtifactPath(), old_dir + "/bash-2.log");
  // The note queued before the binding now belongs to the session.
  EXPECT_EQ(m->DrainCompletedNoteForSession("S"),
            "Background job updates since your last message: bash-1 (echo) \u2014 done. Read "
            "their output with bash_output or wait if you still need it.");
  auto waited = m->WaitForSession(base::Background(), "S", {"bash-1"}, 0);
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].Output, "finished-out\n");

  // The running job moves its files when it ends, leaving no record behind.
  EXPECT_TRUE(m->KillForSession("S", running->ID));
  bindingWaitDone(running);
  EXPECT_EQ(running->ArtifactPath(), dir + "/bash-2.log");
  EXPECT_FALSE(bindingExists(old_dir + "/bash-2.json"));
  EXPECT_FALSE(bindingExists(old_dir + "/bash-2.log"));
  auto meta = ReadMeta(dir + "/bash-2.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Status, "killed");
  EXPECT_EQ(meta->SessionID, "S");
  EXPECT_EQ(bindingReadFile(dir + "/bash-2.log"), "early\n");
  // Adopted while it ran, it queued its note under no session.
  EXPECT_EQ(m->DrainCompletedNoteForSession("S"), "");
  EXPECT_NE(m->DrainCompletedNote().find("bash-2 (sleeper) \u2014 killed"), std::string::npos);

  // Binding again moves nothing; new jobs of the session write into its folder.
  m->SetActiveSessionPath("S", tmp / "s.jsonl");
  auto later = m->StartForSession("S", "bash", "", bindingBashJob("true"));
  bindingWaitDone(later);
  EXPECT_EQ(later->ArtifactPath(), dir + "/bash-3.log");
  auto views = ListArtifactViews(tmp / "s.jsonl");
  ASSERT_TRUE(views);
  EXPECT_EQ(views->size(), 3u);
}

TEST(JobBindingTest, BlankAndInvalidPaths) {
  testsupport::TempDir tmp;
  auto sink = std::make_shared<BindingSink>();
  auto m = NewManager(sink);
  m->SetActiveSessionPath("A", "  ");
  auto other = m->StartForSession("B", "bash", "", bindingBashJob("true"));
  bindingWaitDone(other);
  EXPECT_TRUE(sink->WithText("background bash started: bash-1").empty());  // A is active

  m->SetActiveSessionPath("A", tmp / "s.jsonl");
  std::string bad = "/tmp/x\ny.jsonl";
  m->SetActiveSessionPath("A", bad);
  auto warned = sink->WithText("Ignoring SetActiveSessionPath with invalid session path");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Detail,
            "session \"A\": jobs: sessionPath contains control character 0x0a at index 6");
  EXPECT_EQ(warned[0].Level, event::Level::Warn);
  // The binding is gone: the session's jobs write under the temporary root again.
  auto j = m->StartForSession("A", "bash", "", bindingBashJob("true"));
  bindingWaitDone(j);
  EXPECT_EQ(j->ArtifactPath(), m->TempRoot() + "/A/bash-2.log");
}

TEST(JobBindingTest, FailedMoveIsRecordedOnTheJobs) {
  testsupport::TempDir tmp;
  auto sink = std::make_shared<BindingSink>();
  auto m = NewManager(sink);
  auto j = m->Start("bash", "", bindingBashJob("echo out"));
  bindingWaitDone(j);
  std::ofstream(tmp / "file") << "not a folder";
  m->SetActiveSessionPath("S", tmp / "file/s.jsonl");
  auto warned = sink->WithText("Job artifact migration failed.");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].Detail.starts_with("job artifact migration failed: ")) << warned[0].Detail;
  // Adopted all the same; the files stay where they were.
  EXPECT_EQ(j->SessionID(), "S");
  EXPECT_EQ(j->ArtifactPath(), m->TempRoot() + "/default/bash-1.log");
  EXPECT_TRUE(j->ArtifactError().starts_with("migration: ")) << j->ArtifactError();
  auto [out, status, found] = m->OutputForSession("S", j->ID);
  EXPECT_TRUE(found);
  EXPECT_EQ(out, "out\n\njob artifact incomplete: " + j->ArtifactError());
}

// The record of a finished job with all its files.
ArtifactMeta bindingDoneRecord(std::string id, std::string kind) {
  ArtifactMeta m;
  m.ID = std::move(id);
  m.Kind = std::move(kind);
  m.Status = "done";
  m.ArtifactComplete = true;
  return m;
}

TEST(JobBindingTest, AdoptionCollisionKeepsTheJobWithoutSession) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl", dir = tmp / "s.jobs";
  // A stored job whose number does not raise the counter (the kind holds a dash).
  ArtifactMeta stored = bindingDoneRecord("my-bash-2", "my-bash");
  ASSERT_FALSE(WriteMeta(dir + "/my-bash-2.json", stored));
  auto m = NewManager(nullptr);
  m->SetActiveSessionPath("A", path);
  m->SetActiveSessionPath("A", "bad\tpath");  // drops the binding, keeps the jobs
  auto one = m->Start("my-bash", "", bindingBashJob("true"));
  auto two = m->Start("my-bash", "", bindingBashJob("true"));
  bindingWaitDone(one);
  bindingWaitDone(two);
  ASSERT_EQ(two->ID, "my-bash-2");
  m->SetActiveSessionPath("A", path);
  EXPECT_EQ(one->SessionID(), "A");
  EXPECT_EQ(two->SessionID(), "");
  EXPECT_EQ(two->ArtifactError(), "migration: job id collision while adopting temporary session");
  // The stored record keeps its name: the colliding job's files stay in the temporary folder,
  // and the move of the other job's files is recorded as failed.
  auto kept = ReadMeta(dir + "/my-bash-2.json");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->StartedAt, 0);
  EXPECT_EQ(two->ArtifactPath(), m->TempRoot() + "/default/my-bash-2.log");
  EXPECT_TRUE(bindingExists(m->TempRoot() + "/default/my-bash-2.json"));
  EXPECT_FALSE(bindingExists(dir + "/my-bash-2.log"));
  EXPECT_EQ(one->ArtifactPath(), dir + "/my-bash-1.log");
  EXPECT_TRUE(bindingExists(dir + "/my-bash-1.json"));
  EXPECT_TRUE(one->ArtifactError().starts_with("migration: rename ")) << one->ArtifactError();
}

// The session's folder holds a job of an earlier run under the id that a job of this run, started
// before any binding, has too: nothing of the earlier run is written over.
TEST(JobBindingTest, MoveKeepsFilesOfAnEarlierRunWithTheSameNames) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl", dir = tmp / "s.jobs";
  ASSERT_FALSE(WriteMeta(dir + "/bash-1.json", bindingDoneRecord("bash-1", "bash")));
  std::ofstream(dir + "/bash-1.log", std::ios::binary) << "earlier output\n";
  const std::string stored_meta = bindingReadFile(dir + "/bash-1.json");

  auto sink = std::make_shared<BindingSink>();
  auto m = NewManager(sink);
  auto j = m->Start("bash", "", bindingBashJob("echo this run"));
  bindingWaitDone(j);
  auto running = m->Start("bash", "", bindingBashJob("echo up; exec sleep 300"));
  ASSERT_EQ(bindingOutputUntil(*m, "", running->ID, "up"), "up\n");
  const std::string old_dir = m->TempRoot() + "/default";
  m->SetActiveSessionPath("S", path);

  EXPECT_EQ(bindingReadFile(dir + "/bash-1.json"), stored_meta);
  EXPECT_EQ(bindingReadFile(dir + "/bash-1.log"), "earlier output\n");
  // This run's job keeps its files in the temporary folder and is read from there.
  EXPECT_EQ(j->SessionID(), "S");
  EXPECT_EQ(j->ArtifactPath(), old_dir + "/bash-1.log");
  EXPECT_EQ(bindingReadFile(old_dir + "/bash-1.log"), "this run\n");
  ASSERT_TRUE(ReadMeta(old_dir + "/bash-1.json"));
  EXPECT_EQ(ReadMeta(old_dir + "/bash-1.json")->Status, "done");
  EXPECT_TRUE(j->ArtifactError().starts_with("migration: rename " + old_dir + "/bash-1."))
      << j->ArtifactError();
  auto [out, status, found] = m->OutputForSession("S", "bash-1");
  EXPECT_TRUE(found);
  EXPECT_EQ(out, "this run\n\njob artifact incomplete: " + j->ArtifactError());
  EXPECT_EQ(sink->WithText("Job artifact migration failed.").size(), 1u);

  // A record of the earlier run under the running job's id, without its log: when the job ends
  // its log stays beside its own record, and the earlier record is kept.
  ASSERT_FALSE(
      WriteMeta(dir + "/" + running->ID + ".json", bindingDoneRecord(running->ID, "bash")));
  const std::string stored_running = bindingReadFile(dir + "/" + running->ID + ".json");
  EXPECT_TRUE(m->KillForSession("S", running->ID));
  bindingWaitDone(running);
  EXPECT_EQ(bindingReadFile(dir + "/" + running->ID + ".json"), stored_running);
  EXPECT_FALSE(bindingExists(dir + "/" + running->ID + ".log"));
  EXPECT_EQ(running->ArtifactPath(), old_dir + "/" + running->ID + ".log");
  EXPECT_EQ(bindingReadFile(running->ArtifactPath()), "up\n");
  auto own = ReadMeta(old_dir + "/" + running->ID + ".json");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Status, "killed");
}

// An earlier run: a bound session with a finished task job that changed files and a bash job that
// still runs a real process when the program is killed.
KESTOVAN_TEST_CHILD(jobbind_earlier_run) {
  auto m = NewManager(nullptr);
  m->SetActiveSessionPath("S", args.at(0));
  auto task = m->StartForSession("S", "task", "edit", [](const base::Context& ctx, Writer&) {
    auto r = std::make_shared<evidence::Receipt>();
    r->ToolName = "write_file";
    r->Success = r->Write = r->Mutation = true;
    r->Paths = {"src/a.go"};
    PublishEvidence(ctx, {r});
    return base::Result<std::string>("edited");
  });
  task->Done()->Wait(base::Background());
  std::atomic<int> pid{0};
  m->StartForSession(
      "S", "bash", "sleep",
      jobtest::GuardedCommandJob(m.get(), {"bash", "-c", "echo started; exec sleep 300"}, &pid));
  while (pid.load() == 0) std::this_thread::sleep_for(1ms);
  // Until the script's output has reached the log.
  std::string log = args.at(0).substr(0, args.at(0).size() - 6) + ".jobs/bash-2.log";
  while (bindingReadFile(log).empty()) std::this_thread::sleep_for(1ms);
  std::string line = std::to_string(pid.load()) + "\n";
  if (::write(1, line.data(), line.size()) < 0) return 1;
  ::pause();
  return 0;
}

// Kills a child that runs the earlier run on `path` once its bash job runs.
void bindingRunEarlierRun(const std::string& path) {
  std::string line;
  pid_t child = jobtest::SpawnChildReadLine("jobbind_earlier_run", {path}, &line);
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(child), 128 + SIGKILL);
  ASSERT_FALSE(line.empty());
}

ArtifactMeta bindingTaskRecord(std::string id, int version, std::string risk,
                               std::vector<std::string> paths) {
  ArtifactMeta m;
  m.ID = std::move(id);
  m.Kind = "task";
  m.Status = "done";
  m.StartedAt = 1;
  m.FinishedAt = 2;
  m.ArtifactComplete = true;
  m.MutationEvidenceVersion = version;
  m.HasMutationEvidence = !risk.empty();
  m.MutationRisk = std::move(risk);
  m.MutationPaths = std::move(paths);
  return m;
}

TEST(JobBindingTest, JobsOfAnEarlierRunAreRepairedAndAccountedOnce) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl", dir = tmp / "s.jobs";
  bindingRunEarlierRun(path);
  if (HasFatalFailure()) return;
  auto stored = ReadMeta(dir + "/bash-2.json");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Status, "running");
  // Records of older task jobs, and one that cannot be read.
  ASSERT_FALSE(WriteMeta(dir + "/task-4.json", bindingTaskRecord("task-4", 1, "high", {"x"})));
  ASSERT_FALSE(
      WriteMeta(dir + "/task-5.json", bindingTaskRecord("task-5", 1, "low", {"a.go", "b.go"})));
  ASSERT_FALSE(WriteMeta(dir + "/task-6.json", bindingTaskRecord("task-6", 0, "", {})));
  ASSERT_FALSE(WriteMeta(dir + "/task-7.json", bindingTaskRecord("task-7", 1, "", {})));
  std::ofstream(dir + "/task-9.json") << "{not json";

  // Without a probe this runtime cannot tell that the session is its own: the record stays.
  {
    auto m = NewManager(nullptr);
    m->SetActiveSessionPath("S", path);
    EXPECT_FALSE(std::get<2>(m->OutputForSession("S", "bash-2")));
    EXPECT_EQ(ReadMeta(dir + "/bash-2.json")->Status, "running");
  }

  std::vector<std::string> probed;
  std::mutex probed_mu;
  auto probe = [&](const std::string& p) {
    std::lock_guard l(probed_mu);
    probed.push_back(p);
    return p == path;
  };
  auto m = NewManager(nullptr, {WithSessionOwnershipProbe(probe)});
  m->SetActiveSessionPath("S", path);
  EXPECT_EQ(probed, std::vector<std::string>{path});
  auto [out, status, found] = m->OutputForSession("S", "bash-2");
  EXPECT_TRUE(found);
  EXPECT_EQ(status, "interrupted");
  EXPECT_EQ(out, "started\n");
  auto repaired = ReadMeta(dir + "/bash-2.json");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->Status, "interrupted");
  EXPECT_NE(repaired->FinishedAt, 0);
  EXPECT_FALSE(repaired->ArtifactComplete);
  EXPECT_TRUE(m->RunningForSession("S").empty());

  // One receipt per task record that carries changes; paths only at low or medium risk.
  EXPECT_EQ(m->PendingEvidenceJobIDsForSession("S"),
            (std::vector<std::string>{"task-1", "task-4", "task-5", "task-6"}));
  struct Want {
    std::string id;
    std::vector<std::string> paths;
  };
  auto earlier = ReadMeta(dir + "/task-1.json");
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(earlier->HasMutationEvidence);
  std::vector<std::string> task1_paths;
  if (earlier->MutationRisk == "low" || earlier->MutationRisk == "medium")
    task1_paths = {"src/a.go"};
  for (const Want& w : std::vector<Want>{
           {"task-1", task1_paths}, {"task-4", {}}, {"task-5", {"a.go", "b.go"}}, {"task-6", {}}}) {
    auto [sum, ok] = m->TryLeaseEvidenceForSession("S", w.id);
    EXPECT_TRUE(ok) << w.id;
    ASSERT_EQ(sum.Receipts.size(), 1u) << w.id;
    const evidence::Receipt& r = *sum.Receipts[0];
    EXPECT_EQ(r.ToolName, "background_task_recovery");
    EXPECT_TRUE(r.Success && r.Write && r.Mutation);
    EXPECT_EQ(r.Paths, w.paths) << w.id;
    m->CommitEvidenceForSession("S", w.id);
    auto rec = ReadMeta(dir + "/" + w.id + ".json");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->MutationEvidenceVersion, 1) << w.id;
    EXPECT_FALSE(rec->HasMutationEvidence) << w.id;
  }
  EXPECT_TRUE(m->PendingEvidenceJobIDsForSession("S").empty());
  // Numbering goes on after the highest stored number.
  auto next = m->StartForSession("S", "bash", "", bindingBashJob("true"));
  EXPECT_EQ(next->ID, "bash-8");
  bindingWaitDone(next);

  // A later run finds nothing left to account for.
  auto again = NewManager(nullptr, {WithSessionOwnershipProbe(probe)});
  again->SetActiveSessionPath("S", path);
  EXPECT_TRUE(again->PendingEvidenceJobIDsForSession("S").empty());
  EXPECT_EQ(std::get<1>(again->OutputForSession("S", "bash-2")), "interrupted");
}

TEST(JobBindingTest, FailedRepairIsRetriedAtTheNextBinding) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl", dir = tmp / "s.jobs";
  auto live = NewManager(nullptr);
  ArtifactMeta rec;
  rec.ID = "bash-3";
  rec.Kind = "bash";
  rec.Status = "running";
  rec.StartedAt = 5;
  rec.OwnerID = "owner-of-a-run-that-ended";
  ASSERT_FALSE(WriteMeta(dir + "/bash-3.json", rec));
  rec.ID = "bash-4";
  rec.OwnerID = live->OwnerID();  // still run by a manager of this process
  ASSERT_FALSE(WriteMeta(dir + "/bash-4.json", rec));

  // The first probe turns the folder into a file, so the repair cannot be written.
  std::atomic<int> calls{0};
  auto probe = [&](const std::string&) {
    if (calls++ == 0) {
      fs::rename(dir, dir + ".aside");
      std::ofstream(dir) << "in the way";
    }
    return true;
  };
  auto sink = std::make_shared<BindingSink>();
  auto m = NewManager(sink, {WithSessionOwnershipProbe(probe)});
  m->SetActiveSessionPath("S", path);
  auto warned = sink->WithText("Background job recovery did not complete.");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].Detail.starts_with("repair job bash-3 metadata: ")) << warned[0].Detail;
  EXPECT_EQ(warned[0].Level, event::Level::Warn);
  EXPECT_FALSE(std::get<2>(m->OutputForSession("S", "bash-3")));
  fs::remove(dir);
  fs::rename(dir + ".aside", dir);
  EXPECT_EQ(ReadMeta(dir + "/bash-3.json")->Status, "running");

  m->SetActiveSessionPath("S", path);
  EXPECT_EQ(std::get<1>(m->OutputForSession("S", "bash-3")), "interrupted");
  EXPECT_FALSE(std::get<2>(m->OutputForSession("S", "bash-4")));
  EXPECT_EQ(ReadMeta(dir + "/bash-4.json")->Status, "running");
  EXPECT_EQ(sink->WithText("Background job recovery did not complete.").size(), 1u);
  EXPECT_EQ(m->Start("bash", "", bindingBashJob("true"))->ID, "bash-5");
}

}  // namespace
}  // namespace kestovan::jobs
