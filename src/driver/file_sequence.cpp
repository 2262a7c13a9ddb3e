#include "driver/file_sequence.h"

#include "driver/file_data.h"
#include "driver/run_events.h"

namespace lumaweld {

namespace {

// The pipeline's own steps of a file.
class PipelineSteps : public FileSteps {
 public:
  explicit PipelineSteps(Session& session) : session_(session) {}

  void read(FileJob& job, const ReadSetup& setup) override {
    // A file the measuring pass read is not read again, unless it changed since (its
    // identity is the one that read saw).
    std::unique_ptr<KeptRead> kept = session_.kept_reads.take(job.index);
    if (kept) job.read_as = kept->identity;
    job.ended = read_input(session_, *job.ctx, job.report, setup, std::move(kept));
  }
  FileOutcome process(FileJob& job, const SaveSetup& run) override {
    return process_read_frame(session_, *job.ctx, job.report, run);
  }
  FileOutcome finish(FileJob& job) override { return finish_output(session_, job.report, *job.output); }

 private:
  Session& session_;
};

}  // namespace

FileCounts process_files(Session& session, const std::vector<std::string>& names,
                         const BeforePipelines& before_pipelines) {
  PipelineSteps steps(session);
  return run_files(session, names, steps, default_file_window(session.options),
                   [&session](FileJob& job, FileOutcome outcome) { file_counted(session, outcome, std::move(job.summary)); },
                   before_pipelines);
}

}  // namespace lumaweld
