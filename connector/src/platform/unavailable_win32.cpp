// Placeholders for the Windows service manager and the filesystem tree until their Win32 forms
// land: each call fails with a text that says so.
#include <string>

#include "platform/service_manager.hpp"
#include "platform/tree.hpp"

namespace pellox_connect::platform {

namespace scm {

namespace {

// Held as a view; no_manager copies it into a new string for each error.
constexpr std::string_view kNoManager = "the Windows service manager is not available in this build";

// T appears only in the return type, so a call can't deduce it and has to name it. One body serves
// every result type, void included, because std::unexpected converts to a Result of whatever T is.
template <class T>
Result<T> no_manager() {
  return std::unexpected(Error{errors::kCallNotImplemented, std::string(kNoManager)});
}

}  // namespace

// Empty, but they have to be complete types before the defaulted moves and destructors below:
// unique_ptr needs the full type wherever it may delete an Impl.
struct Manager::Impl {};
struct Service::Impl {};

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Manager::Manager(Manager&&) noexcept = default;
Manager& Manager::operator=(Manager&&) noexcept = default;
Manager::~Manager() = default;
Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

// Since open fails, no Manager comes out of it. The member functions below still need bodies so
// that code calling them links.
Result<Manager> Manager::open(uint32_t) { return no_manager<Manager>(); }
Result<Service> Manager::create(const ServiceConfig&, uint32_t) const { return no_manager<Service>(); }
Result<Service> Manager::open_service(std::string_view, uint32_t) const { return no_manager<Service>(); }
Result<void> Service::change_config(const ServiceConfig&) const { return no_manager<void>(); }
Result<void> Service::set_failure_actions_flag(bool) const { return no_manager<void>(); }
Result<void> Service::start() const { return no_manager<void>(); }
Result<ServiceStatus> Service::control(uint32_t) const { return no_manager<ServiceStatus>(); }
Result<ServiceStatusProcess> Service::query_status() const { return no_manager<ServiceStatusProcess>(); }
Result<void> Service::remove() const { return no_manager<void>(); }
// Returns at once and never calls the ServiceMain it was given.
Result<void> run_dispatcher(std::string_view, ServiceMain) { return no_manager<void>(); }
Result<StatusHandle> register_control_handler(std::string_view, ControlHandler, void*) {
  return no_manager<StatusHandle>();
}
Result<void> set_status(const StatusHandle&, const ServiceStatus&) { return no_manager<void>(); }

}  // namespace scm

namespace {

// The filesystem counterpart of no_manager, with OsError as its error type. The code is 0, so only
// the text tells a caller what went wrong.
template <class T>
FileResult<T> no_tree() {
  return std::unexpected(OsError{0, "the filesystem tree is not available in this build"});
}

}  // namespace

// Closes nothing: the openers below all return an error, so they give out no descriptor that would
// need closing.
Handle::~Handle() = default;
// The source is left at -1 so that two handles don't hold the same descriptor. The previous fd_ is
// overwritten without a close, which relies on no opener here succeeding.
Handle& Handle::operator=(Handle&& o) noexcept {
  fd_ = o.fd_;
  o.fd_ = -1;
  return *this;
}

FileResult<std::filesystem::path> canonical_path(const std::filesystem::path&) { return no_tree<std::filesystem::path>(); }
FileResult<EntryMeta> stat_path(const std::filesystem::path&) { return no_tree<EntryMeta>(); }
FileResult<Handle> open_root(const std::filesystem::path&) { return no_tree<Handle>(); }
FileResult<Handle> open_dir_path(const Handle&, std::string_view) { return no_tree<Handle>(); }
FileResult<Handle> open_dir_beneath(const Handle&, std::string_view) { return no_tree<Handle>(); }
FileResult<EntryMeta> stat_at(const Handle&, std::string_view) { return no_tree<EntryMeta>(); }
FileResult<EntryMeta> stat_handle(const Handle&) { return no_tree<EntryMeta>(); }
FileResult<std::string> read_link_at(const Handle&, std::string_view) { return no_tree<std::string>(); }
FileResult<Handle> open_file_at(const Handle&, std::string_view) { return no_tree<Handle>(); }
// Fails before touching the caller's buffer; read_up_to likewise leaves its output string as it
// was.
FileResult<std::size_t> read_some(const Handle&, char*, std::size_t) { return no_tree<std::size_t>(); }
FileResult<void> read_up_to(const Handle&, std::size_t, std::string&) { return no_tree<void>(); }

// Takes over the handle. The first next() already fails instead of giving an empty optional, so a
// directory isn't mistaken for one without entries.
DirReader::DirReader(Handle dir) : dir_(std::move(dir)) {}
FileResult<std::optional<DirReader::Entry>> DirReader::next() { return no_tree<std::optional<Entry>>(); }

// Changes no state of the process, so the destructor has nothing to put back.
ScopedNameByNameOpens::ScopedNameByNameOpens() : saved_(false) {}
ScopedNameByNameOpens::~ScopedNameByNameOpens() = default;

}  // namespace pellox_connect::platform
