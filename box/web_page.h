// The HTML of the web page: plain markup and one style sheet, readable on a phone and on a
// desktop. Every text from the store or the call log is escaped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "box/call_log.h"
#include "box/mailbox_view.h"
#include "box/store.h"

namespace box {

struct PageContext {
  std::string csrf;    // the session's token for the forms
  bool login = false;  // show the log-out button
  std::string notice;  // what the last change did
};

struct MailboxSummary {
  std::string name;
  bool greeting;
  size_t messages, unheard;
};

struct MessageRow {
  Message m;
  std::string caller;  // empty when the call log does not know it
};

// The mailbox page shows this many messages, the calls page this many calls; links lead to the
// others.
inline constexpr size_t kPageSize = 50;

// Which page of a mailbox is shown, from 1.
struct PageOf {
  size_t page = 1, pages = 1;
  size_t first() const { return (page - 1) * kPageSize; }  // its first position, from 0
};

// The page for the query value `asked` ("" for the first) of a mailbox of `messages`: a page
// beyond the last is the last; nothing for a value that is no page number.
std::optional<PageOf> page_of(const std::string& asked, size_t messages);

std::string html_escape(const std::string& s);

std::string render_index(const std::vector<MailboxSummary>& boxes, const PageContext& pc);
// `rows` are the messages of `page`, in page order.
std::string render_mailbox(const MailboxView& box, const std::vector<MessageRow>& rows,
                           const PageOf& page, const PageContext& pc);
// `calls` are the page `page` of the `total` calls of the last `days` days.
std::string render_calls(const std::vector<Call>& calls, size_t total, const PageOf& page, int days,
                         const PageContext& pc);
std::string render_login(const std::string& token, const std::string& problem);
std::string render_error(int status, const std::string& text);

const std::string& style_sheet();
const std::string& page_script();

}  // namespace box
