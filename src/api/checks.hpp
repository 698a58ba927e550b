// The checks a request passes before it is sent: what the gateway would refuse, and what it would
// take although it is surely a mistake (a partner registered with a mistyped e-mail address keeps
// its tax id, so every corrected try is refused as a duplicate). The single commands and the batch
// run the same checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/documents.hpp"
#include "api/identity.hpp"
#include "errs/errs.hpp"

namespace tamrix::api {

// One reason a request must not be sent, for the field named by its request JSON key
// ("CompanyName", "Email", "TaxId", ..., as kPartnerFields names them; for a document
// "DocumentNumber", "TaxId", "DocumentType", "ValidUntil", "File").
struct FieldProblem {
  std::string field;
  std::string message;  // complete sentence fragment shown after the field name, e.g.
                        // "missing" or "\"a@b\" is not an e-mail address: the domain needs a dot"
  std::string hint;     // advice, may be empty (e.g. "use the upper-case form \"BA\"")
};

// The message of a field that is empty. A field of only white space is "blank: ..." instead.
inline constexpr std::string_view kMissing = "missing";

// The request keys of a document's fields, as FieldProblem::field names them.
inline constexpr std::string_view kDocumentNumberField = "DocumentNumber";
inline constexpr std::string_view kDocumentTaxIdField = "TaxId";
inline constexpr std::string_view kDocumentTypeField = "DocumentType";
inline constexpr std::string_view kValidUntilField = "ValidUntil";
inline constexpr std::string_view kFileField = "File";

// Every check before a document is created (required fields, known document type, attachment a
// regular file within req.MaxFileSize). Empty when the request may be sent.
std::vector<FieldProblem> CheckDocumentRequest(const CreateVerificationDocumentRequest& req);

// Every check before a partner is registered (required fields, e-mails, country code, website
// URL, phone number; a known jurisdiction in the wrong letter case always, any other unknown one
// only when strictJurisdiction). Empty when it may be
// sent. The password is checked for presence only and never appears in a message.
std::vector<FieldProblem> CheckRegisterPartner(const RegisterPartnerRequest& req, bool strictJurisdiction);

// Why util::OpenInputFile refused an attachment (its failure `openFailure`), as the "File"
// problem: not a regular file, over the limit (with a hint naming the setting), or not openable.
FieldProblem AttachmentProblem(const errs::error& openFailure);

// What a dry run shows of a request that passed its checks, with the request's own keys.
// A document: the form fields as they would be sent (ValidUntil only when given) and the
// attachment, when there is one, as {"name", "size", "contentType"}, never its content.
nlohmann::ordered_json DescribeDocumentRequest(const CreateVerificationDocumentRequest& req);
// A registration: the JSON body as it would be sent, without the password.
nlohmann::ordered_json DescribeRegisterPartner(const RegisterPartnerRequest& req);

}  // namespace tamrix::api
