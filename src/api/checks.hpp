// The checks a request gets before it is sent, shared by the single commands and the batch.
#pragma once

#include <string>
#include <vector>

#include "api/documents.hpp"
#include "api/identity.hpp"

namespace tamrix::api {

// One reason a request must not be sent, for the field named by its request JSON key.
struct FieldProblem {
  std::string field;
  std::string message;
  std::string hint;
};

// Every check before a document is created. Empty when the request may be sent.
std::vector<FieldProblem> CheckDocumentRequest(const CreateVerificationDocumentRequest& req);
// Every check before a partner is registered. Empty when it may be sent.
std::vector<FieldProblem> CheckRegisterPartner(const RegisterPartnerRequest& req, bool strictJurisdiction);

}  // namespace tamrix::api
