/*
 * Checks the JOB_END records that the stop deciders return, without carrying any of them out. A
 * table drives client_stop_end() through single requests, combinations and the absence of a VM. A
 * separate test covers the end for a VirtualBox service that stays silent.
 */
#include "driver/task_end.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The stops and the end each gives, with and without a VM.
TEST(ClientStopEndTest, EachStopGivesItsEnd) {
  // One row holds the requests, whether a VM exists, and the fields expected in the returned end.
  // The line is the whole log message, newline included.
  struct CASE {
    const char* name;
    CLIENT_REQUESTS requests;
    bool has_vm;
    bool ends;
    int reason;
    int kind;
    int tear_down;
    int logs;
    const char* line;
  };
  // Builds the requests of a row. The reread count is set in all of them, and suspend in the
  // first, to show that neither ends a run.
  auto asking = [](bool quit, bool abort, bool lost, int signal, bool suspend) {
    CLIENT_REQUESTS requests;
    requests.quit = quit;
    requests.abort = abort;
    requests.client_lost = lost;
    requests.stop_signal = signal;
    requests.suspend = suspend;
    requests.suspend_network = suspend;
    requests.preference_rereads = 3;
    return requests;
  };
  // Rows with several requests fix the precedence: signal 2 with a quit and a lost client is
  // recorded as the signal, and a quit with an abort stays temporary. Rows without a VM must ask
  // for no tear-down, and the abort among them for no logs either.
  const CASE cases[] = {
      {"nothing asked", asking(false, false, false, 0, true), true, false, kJobEndUnset, 0,
       kTearDownNone, kEndLogsNone, ""},
      {"quit", asking(true, false, false, 0, false), true, true, kJobEndQuit, kJobEndKindTemporary,
       kTearDownPowerOff, kEndLogsNone, "Client asked to quit.\n"},
      {"client lost", asking(false, false, true, 0, false), true, true, kJobEndClientLost,
       kJobEndKindTemporary, kTearDownPowerOff, kEndLogsNone,
       "Client lost (no heartbeat, or its process is gone): ending this run.\n"},
      {"signal", asking(false, false, false, 15, false), true, true, kJobEndSignalled,
       kJobEndKindTemporary, kTearDownPowerOff, kEndLogsNone,
       "Received signal 15: stopping the job, to be resumed later.\n"},
      {"abort", asking(false, true, false, 0, false), true, true, kJobEndAborted, kJobEndKindFinish,
       kTearDownRemove, kEndLogsAll, "Client asked to abort the task.\n"},
      // A quit (or a signal) with an abort: the run ends to be resumed.
      {"quit and abort", asking(true, true, false, 0, false), true, true, kJobEndQuit,
       kJobEndKindTemporary, kTearDownPowerOff, kEndLogsNone, "Client asked to quit.\n"},
      {"signal before quit", asking(true, false, true, 2, false), true, true, kJobEndSignalled,
       kJobEndKindTemporary, kTearDownPowerOff, kEndLogsNone,
       "Received signal 2: stopping the job, to be resumed later.\n"},
      {"quit without a VM", asking(true, false, false, 0, false), false, true, kJobEndQuit,
       kJobEndKindTemporary, kTearDownNone, kEndLogsNone, "Client asked to quit.\n"},
      {"abort without a VM", asking(false, true, false, 0, false), false, true, kJobEndAborted,
       kJobEndKindFinish, kTearDownNone, kEndLogsNone, "Client asked to abort the task.\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    JOB_END end = client_stop_end(c.requests, c.has_vm);
    EXPECT_EQ(end.ends, c.ends);
    // Without an end the other fields carry no meaning, so the row's remaining values are not
    // compared.
    if (!end.ends) continue;
    EXPECT_EQ(end.reason, c.reason);
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.tear_down, c.tear_down);
    // Priority is restored exactly when there is a VM, whatever the reason for the end.
    EXPECT_EQ(end.restore_priority, c.has_vm);
    EXPECT_EQ(end.logs, c.logs);
    EXPECT_EQ(end.message, std::vector<std::string>{c.line});
    // The two kinds use different fields: a temporary end has a retry delay, a finish has an exit
    // status. These stops pass no restart reason, so none may be set.
    if (c.kind == kJobEndKindTemporary) {
      EXPECT_EQ(end.delay_seconds, kRetryLater);
      EXPECT_FALSE(end.has_restart_reason);
    } else {
      EXPECT_EQ(end.status, kExitAborted);
    }
  }
}

// The item must show up twice, as the recorded detail and inside the logged sentence. Unlike the
// client's stops, this end does give a restart reason, and it leaves the VM alone.
TEST(ServiceLostEndTest, NamesTheItemAndTellsTheClient) {
  JOB_END end = service_lost_end("list hostinfo");
  EXPECT_EQ(end.reason, kJobEndHypervisorSilent);
  EXPECT_EQ(end.detail, "list hostinfo");
  EXPECT_EQ(end.kind, kJobEndKindTemporary);
  EXPECT_EQ(end.restart_reason, "VirtualBox not answering");
  EXPECT_EQ(end.tear_down, kTearDownNone);
  EXPECT_EQ(end.message, std::vector<std::string>{"VirtualBox is not answering (list hostinfo). "
                                                  "Rescheduling execution for a later date.\n"});
}

}  // namespace
