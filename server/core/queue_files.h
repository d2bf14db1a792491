#pragma once
// Unsent SMS and e-mail messages are kept across a restart in the files
// sms_queue and mail_queue of the program folder: one message per line, lines
// ending in CR LF, in the ANSI code page (Windows-1251). The stop writes them,
// the next start reads them back and deletes them once it has completed. The
// entries are opaque here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

inline constexpr std::string_view kSmsQueueFile = "sms_queue";
inline constexpr std::string_view kMailQueueFile = "mail_queue";

// The entries as UTF-8, or nullopt when the file is absent or cannot be read.
// Lines end at CR LF, LF or a lone CR; a last line without a line end counts,
// the empty text after the final line end does not. A Unicode signature at
// the start selects the encoding, otherwise the bytes are CP1251.
std::optional<std::vector<std::string>> load_queue_file(const std::filesystem::path& path);

// Writes the entries as CP1251 lines each ending in CR LF, replacing the file
// atomically; readable by its owner only, as the entries hold phone numbers
// and addresses. False when it could not be written; never throws.
bool save_queue_file(const std::filesystem::path& path, const std::vector<std::string>& entries) noexcept;

// Start-up: the saved queue `name` of `folder`; nothing when there is none to
// load: the file is absent or cannot be read, or `queue_off` (the setting
// mailsmsqueueoff) is set. The file stays where it is: the caller deletes it
// with remove_queue_file once the start has completed, so a start that fails
// loses nothing.
std::optional<std::vector<std::string>> load_queue_at_start(const std::filesystem::path& folder,
                                                            std::string_view name, bool queue_off);

// Deletes the queue file `name` of `folder` whose entries the service now
// holds. A failure is only ignored: the messages would go out again after the
// next start, which is better than losing them.
void remove_queue_file(const std::filesystem::path& folder, std::string_view name) noexcept;

// Stop, called under the queue's lock before the caller clears the queue:
// unless `saved`, a non-empty queue is written to `name` of `folder` when
// `queue_off` is false (a failure is ignored: the queue is lost as it would
// be without the file); `saved` is then set, so a second stop writes nothing.
void save_queue_at_stop(const std::filesystem::path& folder, std::string_view name,
                        const std::vector<std::string>& queue, bool queue_off, bool& saved) noexcept;

}  // namespace orvalis
