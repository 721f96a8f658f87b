/*
 * Holds the SQL texts and the check for queries a user configures. The catalogue is assembled
 * once, on the first call of Catalogue(), from literal statements and from small helpers that turn
 * a list of names into a single row of scalar subqueries; the idle events are pasted into one of
 * its statements. Results are read by position, so the order of the statements and the order of
 * columns inside each are part of the contract with the metric calculations. CheckQuery reads a
 * text from left to right without parsing SQL: it finds the first word, then looks for a semicolon
 * outside quotes and comments.
 */
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"

#include <cctype>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

namespace zelk::plugins::oracledb::v5::queries::sql {

namespace {

// One row from dual whose columns are `column` filled with each name in turn (a "{0}" in it
// stands for the name).
std::string OneRow(std::string_view column, std::initializer_list<std::string_view> names) {
  // For "user commits" and "user rollbacks" the result is one select with two subqueries, the
  // commits in column 0 and the rollbacks in column 1. Names go between the quotes as they are, so
  // a name with a single quote in it would end the SQL literal early.
  std::string cols;
  for (auto n : names) {
    if (!cols.empty()) cols += ", ";
    // The pattern is a parameter and not a constant, so fmt cannot check it at compile time and
    // has to be told so with fmt::runtime.
    cols += fmt::format(fmt::runtime(column), n);
  }
  // Selecting from dual yields one row whatever the views hold. A subquery that finds nothing
  // gives NULL in its own column, so the columns after it keep their positions.
  return "select " + cols + " from dual";
}

// The values of the named statistics.
std::string Sysstat(std::initializer_list<std::string_view> names) {
  // Column i belongs to names[i]; the calculations count on that order.
  return OneRow("(select value from v$sysstat where name = '{0}')", names);
}

// The total waits and time waited of each named event, pair after pair.
std::string Waits(std::initializer_list<std::string_view> events) {
  // The pattern uses {0} twice, so each event adds two columns: event i has its waits at 2 * i and
  // its time at 2 * i + 1. The three events of statement 27 make six columns.
  return OneRow(
      "(select total_waits from v$system_event where event = '{0}'), "
      "(select time_waited from v$system_event where event = '{0}')",
      events);
}

// The first value of each named metric.
std::string Metrics(std::initializer_list<std::string_view> names) {
  // A scalar subquery that returns more than one row is an error in Oracle, and v$metric can list
  // a metric more than once. ROWNUM = 1 keeps a single row.
  return OneRow("(select distinct value from v$metric where metric_name = '{0}' and ROWNUM = 1)",
                names);
}

// Leaves the collector's own session out of the counts, as v$mystat covers just the current
// session. The text has to begin with the column name: statement 3 puts "s." in front of it to get
// "s.sid not in ...", while statements 4, 5, 15 and 16 use it bare.
constexpr char kOwnSessionOut[] = "sid not in (select sid from v$mystat)";

// Builds the list in catalogue order. Query n sits at index n - 1, so a statement put in or taken
// out in the middle renumbers all that follow it.
std::vector<std::string> Build() {
  std::string idle;
  // Makes the quoted, comma-separated list for the "not in (...)" of statement 3. It must not be
  // empty, since Oracle rejects "not in ()", and an event name must not contain a single quote.
  // Statement 4 needs no such list because it filters on wait_class.
  for (const auto& e : IdleEvents()) {
    if (!idle.empty()) idle += ", ";
    idle += "'" + e + "'";
  }
  // Some statements do part of the arithmetic. Statement 7 multiplies block counts by the block
  // size to get bytes. Statement 8 multiplies elapsed hundredths of a second by the CPU count,
  // which gives the CPU time that was available. Statement 18 takes the smallest of the parameter
  // and the operating system's counts. In statement 29 decode has no default, so rows other than
  // free memory become NULL and the first sum skips them. Statement 37 selects *, so its columns
  // come in the view's own order.
  return {
      // 1
      Sysstat({"bytes sent via SQL*Net to client", "bytes received via SQL*Net from client"}),
      // 2
      Sysstat({"user commits", "user rollbacks"}),
      // 3
      fmt::format("select count(*) from v$session s, v$session_wait w where s.sid = w.sid and "
                  "s.status = 'ACTIVE' and s.type != 'BACKGROUND' and s.{} and w.event not in "
                  "({})",
                  kOwnSessionOut, idle),
      // 4
      fmt::format("select count(*) from v$session where status = 'ACTIVE' and type != "
                  "'BACKGROUND' and {} and wait_class != 'Idle'",
                  kOwnSessionOut),
      // 5
      fmt::format("select count(*) from v$session where type != 'BACKGROUND' and {}",
                  kOwnSessionOut),
      // 6
      "select count(*) from gv$lock b, gv$lock w where b.block = 1 and w.request > 0 and "
      "b.id1 = w.id1 and b.id2 = w.id2 and w.inst_id = (select inst_id from gv$instance where "
      "instance_number = (select instance_number from v$instance))",
      // 7
      "select (select value from v$sysstat where name = 'physical reads') * p.value, "
      "(select value from v$sysstat where name = 'physical writes') * p.value, "
      "(select value from v$sysstat where name = 'session logical reads') "
      "from v$parameter p where p.name = 'db_block_size'",
      // 8
      "select (select value from v$sysstat where statistic# = (select statistic# from "
      "v$statname where name = 'CPU used by this session')), (select hsecs from v$timer) * "
      "(select value from v$parameter where name = 'cpu_count') from dual",
      // 9
      "select (select value from v$osstat where stat_name = 'BUSY_TIME'), "
      "(select value from v$osstat where stat_name = 'IDLE_TIME') from dual",
      // 10, 11, 12
      "select total_waits, time_waited from v$system_event where event = 'db file sequential "
      "read'",
      "select total_waits, time_waited from v$system_event where event = 'db file scattered "
      "read'",
      "select total_waits, time_waited from v$system_event where event = 'log file sync'",
      // 13
      Sysstat({"physical reads", "physical reads direct", "physical reads direct (lob)",
               "consistent gets", "db block gets"}),
      // 14
      Sysstat({"physical reads cache", "consistent gets from cache", "db block gets from cache"}),
      // 15
      fmt::format("select count(distinct machine) from v$session where type != 'BACKGROUND' "
                  "and length(machine) > 0 and {}",
                  kOwnSessionOut),
      // 16
      fmt::format("select count(distinct username) from v$session where type != 'BACKGROUND' "
                  "and length(username) > 0 and {}",
                  kOwnSessionOut),
      // 17
      "select value from sys.v_$parameter where upper(name) = 'CPU_COUNT'",
      // 18
      "select min(v) from (select to_number(value) v from sys.v_$parameter where upper(name) = "
      "'CPU_COUNT' union all select value v from sys.v_$osstat where upper(stat_name) in "
      "('NUM_CPUS', 'NUM_CPU_CORES'))",
      // 19
      "select current_size from v$sga_dynamic_components where component='shared pool'",
      // 20
      "select sum(current_size) from v$sga_dynamic_components where component like "
      "'DEFAULT%buffer cache' or component='buffer cache'",
      // 21
      "select sum(PGA_ALLOC_MEM) from v$process",
      // 22
      "select 100-(100*(sum(reloads)/sum(pins))) from v$librarycache",
      // 23
      "select compound_index, nvl(reads,0), nvl(writes,0), nvl(read_time,0)*1000, "
      "nvl(write_time,0)*1000, nvl(bytes_read,0)/1024, nvl(bytes_written,0)/1024 from "
      "v$asm_disk",
      // 24
      "select (a.value - b.value) / 1024 / 1024, a.value / 1024 / 1024 from v$sysstat a, "
      "v$sysstat b where a.name = 'cell physical IO bytes eligible for predicate offload' and "
      "b.name = 'cell physical IO interconnect bytes'",
      // 25
      Sysstat({"cell flash cache read hits", "physical read total IO requests"}),
      // 26
      "select (select value from v$sysstat where name = 'cell IO uncompressed bytes') + "
      "(select value from v$sysstat where name = 'cell physical IO bytes saved by storage "
      "index'), (select value from v$sysstat where name = 'cell physical IO interconnect bytes "
      "returned by smart scan') from dual",
      // 27
      Waits({"cell single block physical read", "cell multiblock physical read",
             "cell smart table scan"}),
      // 28
      Sysstat({"gc cr block build time", "gc cr block flush time", "gc cr block send time",
               "gc cr blocks served", "gc cr blocks received", "gc cr block receive time",
               "gc current block pin time", "gc current block flush time",
               "gc current block send time", "gc current blocks served",
               "gc current blocks received", "gc current block receive time"}),
      // 29
      "select sum(decode(name,'free memory',bytes)),sum(bytes) from v$sgastat where pool = "
      "'shared pool'",
      // 30
      "select distinct value from v$metric where metric_name='Enqueue Timeouts Per Sec' and  "
      "ROWNUM= 1",
      // 31
      Sysstat({"gc cr blocks received", "gc blocks corrupt", "gc blocks lost"}),
      // 32
      Sysstat({"logons cumulative", "logons current"}),
      // 33
      Metrics({"Total Sorts Per User Call", "Rows Per Sort", "Memory Sorts Ratio",
               "Database Wait Time Ratio", "Session Limit %", "Cursor Cache Hit Ratio"}),
      // 34
      "select value from v$sysstat where name='sorts (disk)'",
      // 35
      "select category, nvl(sum(allocated),0), nvl(sum(used),0), nvl(sum(max_allocated),0) "
      "from v$process_memory group by category",
      // 36
      "select tablespace_name, nvl(sum(bytes_used),0) from v$temp_space_header group by "
      "tablespace_name",
      // 37
      "select * from dba_tablespace_usage_metrics",
      // 38
      "select sum(bytes) from dba_data_files",
      // 39
      "select owner, sum(bytes) from dba_segments group by owner",
  };
}

}  // namespace

// The two views are joined without a condition. Each holds one row, so the result is one row as
// well.
const std::string& DbInfo() {
  static const std::string s =
      "select vi.instance_name, vi.host_name, vi.version, vi.status, vi.database_status, "
      "vd.dbid  from v$instance vi, v$database vd";
  return s;
}

// Reads no data, so the time it takes is nearly all connection and call overhead.
const std::string& ResponseTime() {
  static const std::string s = "SELECT 1 FROM DUAL";
  return s;
}

// The join keeps the entry of the connected instance and no other. An aggregate without a group by
// returns a row even when nothing matches, so the answer is a count of 0 and not an empty result.
const std::string& IsRac() {
  static const std::string s =
      "SELECT COUNT(1) as COUNT FROM v$instance i, v$active_instances ai WHERE ai.inst_number = "
      "i.instance_number";
  return s;
}

// The feature name is trimmed and lower-cased before the comparison, so its spelling in the view
// does not matter. Like the cluster check, it answers with a count that is there even when it is
// 0.
const std::string& IsExadata() {
  static const std::string s =
      "SELECT COUNT(1) as COUNT FROM DBA_FEATURE_USAGE_STATISTICS WHERE "
      "LOWER(TRIM(name))='exadata' and UPPER(CURRENTLY_USED) = 'TRUE'";
  return s;
}

// Unlike the two counts, this returns no row at all when there is no disk. ROWNUM < 2 stops after
// the first disk. The columns are those of catalogue statement 23 in the same order, but unscaled:
// there the times are multiplied by 1000 and the bytes divided by 1024.
const std::string& OnAsm() {
  static const std::string s =
      "SELECT compound_index, nvl(reads,0), nvl(writes,0), nvl(read_time,0), nvl(write_time,0), "
      "nvl(bytes_read,0), nvl(bytes_written,0) FROM v$asm_disk WHERE ROWNUM < 2";
  return s;
}

const std::vector<std::string>& Catalogue() {
  // Initialised on the first call, which C++ makes thread-safe, and kept until the program ends,
  // so callers may hold the reference. Build calls IdleEvents, which sets up its own static in the
  // same way, so no order of initialisation between source files matters.
  static const std::vector<std::string> v = Build();
  return v;
}

// The names are compared as exact, case-sensitive strings with the event column. A misspelt entry
// causes no error; sessions waiting on that event are just counted as active.
const std::vector<std::string>& IdleEvents() {
  static const std::vector<std::string> v = {
      "ASM background timer",
      "auto-sqltune: wait graph update",
      "class slave wait",
      "cmon timer",
      "DIAG idle wait",
      "dispatcher timer",
      "EMON idle wait",
      "EMON slave idle wait",
      "fbar timer",
      "gcs remote message",
      "ges remote message",
      "HS message to agent",
      "i/o slave wait",
      "IORM Scheduler Slave Idle Wait",
      "jobq slave wait",
      "JOX Jit Process Sleep",
      "JS external job",
      "KSV master wait",
      "LNS ASYNC archive log",
      "LNS ASYNC dest activation",
      "LNS ASYNC end of log",
      "Logical Standby Apply Delay",
      "LogMiner: builder idle",
      "LogMiner: client waiting for transaction",
      "LogMiner: generic process sleep",
      "LogMiner: preparer idle",
      "LogMiner: reader idle",
      "LogMiner: reader waiting for more redo",
      "LogMiner: slave waiting for activate message",
      "LogMiner: waiting for processes to soft detach",
      "LogMiner: wakeup event for builder",
      "LogMiner: wakeup event for preparer",
      "LogMiner: wakeup event for reader",
      "MRP redo arrival",
      "parallel recovery coordinator waits for cleanup of slaves",
      "parallel recovery coordinator waits for slave cleanup",
      "parallel recovery slave idle wait",
      "PING",
      "pipe get",
      "PL/SQL lock timer",
      "pmon timer",
      "pool server timer",
      "PX Deq Credit: need buffer",
      "PX Deq Credit: send blkd",
      "PX Deq: Execute Reply",
      "PX Deq: Execution Msg",
      "PX Deq: Index Merge Close",
      "PX Deq: Index Merge Execute",
      "PX Deq: Index Merge Reply",
      "PX Deq: Join ACK",
      "PX Deq: kdcph_mai",
      "PX Deq: kdcphc_ack",
      "PX Deq: Msg Fragment",
      "PX Deq: Par Recov Change Vector",
      "PX Deq: Par Recov Execute",
      "PX Deq: Par Recov Reply",
      "PX Deq: Parse Reply",
      "PX Deq: Table Q Normal",
      "PX Deq: Table Q Sample",
      "PX Deq: Txn Recovery Reply",
      "PX Deq: Txn Recovery Start",
      "PX Deque wait",
      "PX Idle Wait",
      "rdbms ipc message",
      "SGA: MMAN sleep for component shrink",
      "simulated log write delay",
      "single-task message",
      "smon timer",
      "Space Manager: slave idle wait",
      "SQL*Net message from client",
      "SQL*Net message from dblink",
      "Streams AQ: deallocate messages from Streams Pool",
      "Streams AQ: delete acknowledged messages",
      "Streams AQ: emn coordinator idle wait",
      "Streams AQ: qmn coordinator idle wait",
      "Streams AQ: qmn slave idle wait",
      "Streams AQ: RAC qmn coordinator idle wait",
      "Streams AQ: waiting for messages in the queue",
      "Streams AQ: waiting for time management or cleanup tasks",
      "Streams capture: waiting for archive log",
      "Streams fetch slave: waiting for txns",
      "virtual circuit status",
      "VKTM Init Wait for GSGA",
      "VKTM Logical Idle Wait",
      "wait for unread message on broadcast channel",
      "wait for unread message on multiple broadcast channels",
      "watchdog main loop",
      "WCR: replay client notify",
      "WCR: replay clock",
  };
  return v;
}

// Works in two steps. The first skips leading blanks and comments and checks the word after them;
// the second walks over the rest, jumping across quotes and comments whole. The index i never
// passes n, which matters because substr throws for a start beyond the end.
Result<void> CheckQuery(std::string_view sql) {
  size_t i = 0;
  const size_t n = sql.size();
  // Blanks and comments before the first word.
  for (;;) {
    while (i < n && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i, 2) == "--") {
      const size_t eol = sql.find('\n', i);
      // A line comment without a newline runs to the end of the text. The first word is then empty
      // and the check below refuses the query.
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return Fail("the query has a comment that never ends");
      i = end + 2;
    } else {
      break;
    }
  }
  size_t word_end = i;
  // Takes every character an unquoted Oracle name may have, so that "selective" is read as one
  // word and not as SELECT with something behind it. The word is empty when the text starts with
  // another character, such as an opening parenthesis, and such a query is refused.
  while (word_end < n && (std::isalnum(static_cast<unsigned char>(sql[word_end])) ||
                          sql[word_end] == '_' || sql[word_end] == '$' || sql[word_end] == '#')) {
    ++word_end;
  }
  std::string word(sql.substr(i, word_end - i));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (word != "SELECT" && word != "WITH") return Fail("the query is no SELECT or WITH statement");
  // Starts right behind the word, so a quote or comment that follows it without a blank is seen
  // too.
  for (size_t j = word_end; j < n; ++j) {
    const char c = sql[j];
    // Inside a quote just the same quote character counts: a double quote in a string literal, or
    // a semicolon in either kind, is plain text.
    if (c == '\'' || c == '"') {
      // A doubled quote inside stands for itself.
      size_t k = j + 1;
      for (;; ++k) {
        if (k >= n) return Fail("the query has a quote that never ends");
        if (sql[k] == c) {
          // In 'it''s; fine' the quote after "it" has another one behind it. This step and the
          // loop's own step move past both, so the semicolon is still inside the literal and the
          // last quote closes it.
          if (k + 1 < n && sql[k + 1] == c) {
            ++k;
            continue;
          }
          break;
        }
      }
      // Leaves j on the closing quote; the loop's increment then moves to the character behind it.
      j = k;
    } else if (sql.substr(j, 2) == "--") {
      const size_t eol = sql.find('\n', j);
      // With no newline left, j becomes n and the loop ends after its increment, before another
      // character is read.
      j = eol == std::string_view::npos ? n : eol;
    } else if (sql.substr(j, 2) == "/*") {
      const size_t end = sql.find("*/", j + 2);
      if (end == std::string_view::npos) return Fail("the query has a comment that never ends");
      // The end mark has two characters. This puts j on the slash and the increment steps over it.
      j = end + 1;
    } else if (c == ';') {
      // A semicolon at the very end is refused too, although no second statement follows.
      return Fail("the query holds a \";\": only one statement is run");
    }
  }
  return {};
}

}  // namespace zelk::plugins::oracledb::v5::queries::sql
