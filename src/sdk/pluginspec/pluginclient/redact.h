// Redaction of a service's secrets from texts that leave the plugin (error
// messages, log lines, the texts of frames): every form in which the
// service sends a secret is masked as "xxxxx", not only the raw value,
// because an upstream may echo what it received (a 500 answer repeating
// the Authorization header, or a 200 answer describing the request, say).
#pragma once

#include <string>
#include <vector>

#include "data/frame.h"
#include "sdk/pluginspec/pluginclient/service_definition.h"

namespace pluginclient {

class SentSecrets {
 public:
  // The forms known from the service's settings: raw values, encodings
  // (basic credentials, form encoding), API keys with and without their
  // prefix and suffix, a server URL's password.
  explicit SentSecrets(const ServiceDefinition& service);

  // The text with every form masked; currentToken is the OAuth2 access
  // token in use ("" when there is none), requestSecrets the values of one
  // request's secret headers (masked in every form too).
  std::string Redact(std::string text, const std::string& currentToken,
                     const std::vector<std::string>& requestSecrets = {}) const;
  // The same in the frames of an answer: frame and field names, labels,
  // text and JSON cells.
  void RedactFrames(data::Frames& frames, const std::string& currentToken,
                    const std::vector<std::string>& requestSecrets = {}) const;

 private:
  // The settings' forms and those of the token and the request's secrets, as
  // they are masked: long enough, longest first, once.
  std::vector<std::string> maskedForms(const std::string& currentToken,
                                       const std::vector<std::string>& requestSecrets) const;

  std::vector<std::string> forms_;   // every form, unsorted, before the token's
  std::vector<std::string> masked_;  // maskedForms without a token
};

}  // namespace pluginclient
