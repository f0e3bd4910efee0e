// The source layer's interface: the configured database connections behind six asynchronous
// operations, and the contract of an extract reader that streams a table's rows in batches.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/commands.hpp"
#include "protocol/cursor.hpp"
#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "source/result.hpp"

namespace pellox_channel::runtime {
template <class T>
class Sender;  // runtime/queue.hpp
}

namespace pellox_connect::source {

namespace protocol = pellox_channel::protocol;

class SpentRows;  // source/spent_rows.hpp

// One unit of extracted rows. Incremental readers carry the cursor of the batch's last row (on
// an empty final batch, the cursor their query started from); snapshot readers never do.
struct ExtractBatch {
  std::vector<protocol::ResultColumn> columns;
  std::vector<protocol::Row> rows;
  std::optional<protocol::Cursor> cursor;
  bool last = false;
  // Each row's protocol::row_json_size as the reader measured it while it decoded the row; empty
  // when it did not (the job measures the cells then).
  std::vector<std::size_t> row_sizes;
  bool operator==(const ExtractBatch&) const = default;
};

// The sending end of an extract job's bounded batch queue (runtime/queue.hpp). A send waits
// while the queue is full and reports false once the job's side is gone; dropping the sender
// tells the job that no batch follows.
using BatchSender = pellox_channel::runtime::Sender<ExtractBatch>;

// A planned extract: used for exactly one read_batches call, then dropped (which releases its
// database connections).
class ExtractReader {
 public:
  virtual ~ExtractReader() = default;
  // Sends the batches of one run into the queue. batch_rows 0 behaves as 1. Ends with success
  // after the final batch, or at once when the job's side of the queue is gone; an error ends
  // it without a final batch.
  virtual awaitable<Status> read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                         BatchSender sender) = 0;
  // Where the job gives back the rows of batches it has sent. A reader may fill them again for
  // its next batches (or ignore them); set before read_batches.
  void reuse_rows(std::shared_ptr<SpentRows> spent) { spent_ = std::move(spent); }

 protected:
  std::shared_ptr<SpentRows> spent_;  // may be null
};
using ExtractReaderPtr = std::unique_ptr<ExtractReader>;

// The operations in their fixed order. Each may run concurrently with any other; each opens and
// drops its own database connection.
class Sources {
 public:
  virtual ~Sources() = default;
  virtual awaitable<Result<ExtractReaderPtr>> open_extract(const protocol::JobSpec& job) = 0;
  virtual awaitable<std::vector<std::string>> list_connections() = 0;
  virtual awaitable<Result<std::vector<protocol::TableSummary>>> list_tables(std::string connection_ref) = 0;
  virtual awaitable<Result<std::vector<protocol::ColumnDescription>>> list_columns(std::string connection_ref,
                                                                                   std::string schema,
                                                                                   std::string table) = 0;
  virtual awaitable<Result<protocol::TableDescription>> describe_table(std::string connection_ref, std::string schema,
                                                                       std::string table) = 0;
  virtual awaitable<Result<protocol::QueryResult>> query(std::string connection_ref, std::string sql,
                                                         protocol::QueryMode mode, uint32_t max_rows,
                                                         uint64_t timeout_ms) = 0;
};

// n of the batch loops: batch_rows, or 1 for 0.
inline uint32_t batch_size(uint32_t batch_rows) { return batch_rows == 0 ? 1 : batch_rows; }

}  // namespace pellox_connect::source
