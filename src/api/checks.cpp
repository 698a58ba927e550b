#include "api/checks.hpp"

namespace tamrix::api {

std::vector<FieldProblem> CheckDocumentRequest(const CreateVerificationDocumentRequest& req) {
  std::vector<FieldProblem> out;
  if (req.DocumentNumber.empty()) out.push_back({"DocumentNumber", "missing", ""});
  if (req.TaxID.empty()) out.push_back({"TaxId", "missing", ""});
  if (req.DocumentType.empty()) {
    out.push_back({"DocumentType", "missing", ""});
  } else if (!IsValidDocumentType(req.DocumentType)) {
    out.push_back({"DocumentType", "is not a document type", ""});
  }
  if (!req.FilePath.empty()) {
    if (auto ok = CheckAttachment(req.FilePath, req.MaxFileSize); !ok) {
      out.push_back({"File", ok.error().text(), ""});
    }
  }
  return out;
}

std::vector<FieldProblem> CheckRegisterPartner(const RegisterPartnerRequest& req, bool strictJurisdiction) {
  std::vector<FieldProblem> out;
  for (const PartnerField& f : kPartnerFields) {
    if ((req.*(f.member)).empty()) out.push_back({std::string(f.jsonKey), "missing", ""});
  }
  if (strictJurisdiction && !req.Jurisdiction.empty() && !IsKnownJurisdiction(req.Jurisdiction)) {
    out.push_back({"Jurisdiction", "is not one of BA, HR, RS, EU", ""});
  }
  return out;
}

}  // namespace tamrix::api
