// From manifest rows to the two requests of each row, and every check made before anything is
// sent: the checks of the single commands, the text rules of a manifest, and the rules across
// rows (no document number, tax id or user name on two rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/documents.hpp"
#include "api/identity.hpp"
#include "errs/errs.hpp"
#include "onboard/manifest.hpp"

namespace tamrix::onboard {

// Everything a batch is asked to do: what the command line and the environment's settings say.
// Values that follow from others (the manifest's folder, where passwords come from) are asked
// of it, never stored beside it.
struct BatchSettings {
  std::string manifest{};        // a path, or "-" for standard input
  ReadOptions read{};            // how to read it (its stop token is the batch's)
  std::string journal{};         // empty: MANIFEST.journal
  std::string credentialsOut{};  // empty: passwords come from the manifest
  int parallel = 4;
  bool dryRun = false;
  bool resendUnknown = false;
  bool adoptExistingDocuments = false;  // a 409 on the document step takes the gateway's document
  bool status = false;                  // say where each row stands; send nothing
  std::string ledger{};                 // the environment's ledger of earlier runs (empty: none)
  std::string defaultDocumentType{};    // the environment's, may be empty
  std::size_t maxFileSize = api::kDefaultMaxFileSize;
  bool strictJurisdiction = false;

  // The folder relative attachment paths start from.
  std::string ManifestDir() const;
  // Whether the partners' passwords come from the manifest (else they are generated).
  bool PasswordsFromManifest() const { return credentialsOut.empty(); }
  // The journal: --journal, or MANIFEST.journal.
  std::string JournalPath() const { return journal.empty() ? manifest + ".journal" : journal; }
};

// The two requests of a row. Without a password column the partner's password is empty here.
struct RowRequests {
  api::CreateVerificationDocumentRequest document;
  api::RegisterPartnerRequest partner;
};
RowRequests BuildRequests(const ManifestRow& row, const BatchSettings& settings);
// The same into `out`, whose strings are reused (a checker fills one per row).
void FillRequests(const ManifestRow& row, const BatchSettings& settings, RowRequests& out);

// The values of a row as the journal keeps them to notice a changed row: every column but the
// password, by column name, empty ones left out.
std::map<std::string, std::string> RowFields(const ManifestRow& row);

// The most problems a refusal lists.
inline constexpr std::size_t kMaxListedProblems = 20;

// Checks rows one at a time and gathers the problems.
class ManifestChecker {
 public:
  // `settings` must outlive the checker.
  explicit ManifestChecker(const BatchSettings& settings) : settings_(settings) {}

  // Checks one row (also against the rows checked before it).
  void Check(const ManifestRow& row);
  // Adds a problem found elsewhere (the shape of the file).
  void Add(Problem p);

  std::size_t ProblemCount() const { return count_; }
  // The first kMaxListedProblems problems, in the order they were found.
  const std::vector<Problem>& ListedProblems() const { return listed_; }
  // The lines of the rows whose jurisdiction is not a known one (the warning when not strict).
  const std::vector<int>& UnknownJurisdictionLines() const { return unknownJurisdiction_; }
  // One line per listed problem ("  line 4, email: ..."), at most kMaxListedProblems, then
  // "  and N more" when there are more; each line ends in a line feed, controls escaped.
  std::string ProblemList() const;
  // USAGE_ERROR "manifest PATH has N problems (listed above); nothing was sent"; absent when
  // there is none.
  errs::error Verdict(const std::string& path) const;

 private:
  // The values of one column seen so far and the line of the row each was first seen on: one
  // buffer of text and a table of offsets, which stays fast for a hundred thousand rows.
  class SeenValues {
   public:
    // The line `value` was first seen on, or 0 after recording it for `line`.
    int FirstLine(std::string_view value, int line);

   private:
    struct Slot {
      std::uint64_t hash = 0;
      std::uint32_t offset = 0, size = 0;
      int line = 0;  // 0: empty slot
    };
    void grow();
    std::string text_{};
    std::vector<Slot> slots_{};
    std::size_t used_ = 0;
  };
  void unique(SeenValues& seen, const ManifestRow& row, Column col);

  const BatchSettings& settings_;
  std::vector<Problem> listed_{};
  std::size_t count_ = 0;
  std::vector<int> unknownJurisdiction_{};
  SeenValues documentNumbers_{}, taxIds_{}, userNames_{};
  RowRequests scratch_{};  // the requests of the row being checked
};

}  // namespace tamrix::onboard
