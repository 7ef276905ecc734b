#include "run_log.h"

#include "platform/clock.h"

std::string fill_placeholders(const char *text, std::initializer_list<std::string> arguments) {
  std::string filled;
  auto next = arguments.begin();
  for (const char *at = text; *at; ++at) {
    if (*at != '%' || at[1] == '\0') {
      filled += *at;
      continue;
    }
    ++at;
    if (*at == '%')
      filled += '%';
    else if (next != arguments.end())
      filled += *next++;
  }
  return filled;
}

std::string with_line_ending(std::string_view text, std::string_view line_ending) {
  std::string converted;
  converted.reserve(text.size() + line_ending.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      converted += line_ending;
    else
      converted += text[i];
  }
  converted += line_ending;
  return converted;
}

std::string format_record(std::string_view timestamp, std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + 3 + message.size());
  line.append(timestamp).append(" | ").append(message);
  return line;
}

platform::Failure RunLog::open(const platform::Path &file) {
  platform::Failure failure = file_.open(file);
  file_failed_ = failure.has_value();
  return failure;
}

void RunLog::write(const std::string &message) {
  std::string record =
      with_line_ending(format_record(platform::local_timestamp(), message), platform::line_ending);
  if (file_.is_open() && !file_failed_) {
    if (auto failure = file_.write(record)) {
      file_failed_ = true;
      platform::write_stderr(with_line_ending(
          format_record(platform::local_timestamp(), "cannot write log file (" + failure->message +
                                                         "); logging to the console only"),
          platform::line_ending));
    }
  }
  platform::write_stderr(record);
}
