// The HTML of the web page: plain markup and one style sheet, readable on a phone and on a
// desktop. Every text from the store or the call log is escaped.
#pragma once

#include <string>
#include <vector>

#include "box/call_log.h"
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

std::string html_escape(const std::string& s);

std::string render_index(const std::vector<MailboxSummary>& boxes, const PageContext& pc);
std::string render_mailbox(const Mailbox& box, const std::vector<MessageRow>& rows,
                           const PageContext& pc);
std::string render_calls(const std::vector<Call>& calls, int days, const PageContext& pc);
std::string render_login(const std::string& token, const std::string& problem);
std::string render_error(int status, const std::string& text);

const std::string& style_sheet();
const std::string& page_script();

}  // namespace box
