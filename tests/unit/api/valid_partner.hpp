// A registration that passes every check, for the tests of the checks and of the operations.
#pragma once

#include "api/identity.hpp"

namespace tamrix::api::testing {

inline RegisterPartnerRequest ValidPartner() {
  RegisterPartnerRequest r;
  r.CompanyName = "Acme d.o.o.";
  r.Email = "office@acme.ba";
  r.TaxID = "4400000000001";
  r.CountryCode = "BA";
  r.Jurisdiction = "BA";
  r.UserName = "acme-admin";
  r.Password = "Secret-pass-1";
  r.UserEmail = "admin@acme.ba";
  r.Name = "Ana";
  r.Surname = "Anić";
  r.PhoneNumber = "+387 (33) 123-456";
  r.Address = "Titova 1, Sarajevo";
  r.WebsiteURL = "https://acme.ba";
  r.DocumentNumber = "BR-2026-001";
  return r;
}

}  // namespace tamrix::api::testing
