/*
 * Builds the simulator's description once as a manual page and derives both the --help text and
 * the short usage line from it. Options() holds a static option table: FindOption searches it, and
 * ManualPage turns it into the OPTIONS section. usageLines wraps the synopsis pieces for both the
 * manual's SYNOPSIS and ShortUsage, given the column where the first piece starts. HelpText
 * renders the page as plain text without its SYNOPSIS section and puts ShortUsage in front of it.
 * The tables are function-local statics, built on the first call and returned by reference after
 * that.
 */
#include "usage.hpp"

#include <algorithm>

#include "version/version.hpp"

namespace tamrix::sim {

namespace {

namespace man = util::man;
using man::Block;
using man::Entry;

// The page name, the synopsis term and the lead of ShortUsage all use this. Its 18 characters also
// set the indentation of every wrapped usage line.
constexpr const char* kName = "tamrix-gateway-sim";

// The usage line in pieces, wrapped where it would grow past 78 columns.
const std::vector<std::string>& usagePieces() {
  // Built on the first call only. The order here is the order the pieces take in the usage line,
  // and a piece is never split across lines.
  static const std::vector<std::string> pieces{"[--https [--ca-out PATH]]",
                                               "[--port N]",
                                               "[--port-file PATH]",
                                               "[--control-port-file PATH]",
                                               "[--admin NAME:PASSWORD]...",
                                               "[--viewer NAME:PASSWORD]...",
                                               "[--token-ttl DURATION]",
                                               "[--rate-limit N]",
                                               "[--keep-alive]"};
  return pieces;
}

// Returns the wrapped lines without their indentation, and each caller adds its own. width counts
// from firstColumn, so the 78-column limit applies to the whole printed line. For example,
// ShortUsage passes 26: the first piece (25 characters) brings width to 51, and "[--port N]"
// brings it to 62. "[--port-file PATH]" would reach 81, so it starts a second line at 44.
std::vector<std::string> usageLines(std::size_t firstColumn) {
  // Starting with one empty line means the result always has a lines[0], even with no pieces.
  // ManualPage reads that element without checking.
  std::vector<std::string> out{""};
  std::size_t width = firstColumn;
  for (const auto& p : usagePieces()) {
    // A line that is still empty always takes the piece, even one wider than the limit. Without
    // this guard, an oversized piece would leave an empty line behind it.
    if (!out.back().empty() && width + 1 + p.size() > 78) {
      out.emplace_back();
      width = firstColumn;
    }
    // A space goes only between two pieces on the same line, and width counts it, which is where
    // the "+ 1" in the wrap test comes from.
    if (!out.back().empty()) {
      out.back() += " ";
      ++width;
    }
    out.back() += p;
    width += p.size();
  }
  return out;
}

// Wraps a paragraph of prose and keeps Block's default kind. verbatim and entries below differ
// only in the kind they set and the field they fill.
Block text(std::string t) {
  Block b;
  b.text = std::move(t);
  return b;
}

Block verbatim(std::string t) {
  Block b;
  b.kind = Block::Kind::Verbatim;
  b.text = std::move(t);
  return b;
}

Block entries(std::vector<Entry> list) {
  Block b;
  b.kind = Block::Kind::Entries;
  b.entries = std::move(list);
  return b;
}

}  // namespace

// The order of this table is the order in which the OPTIONS section lists the options. Each entry
// is name, alias, argument placeholder, text, and an empty argument marks a switch.
const std::vector<OptionDoc>& Options() {
  static const std::vector<OptionDoc> options{
      {"--https", "", "",
       "Serve the API over HTTPS, with a server certificate for 127.0.0.1 and localhost signed by a "
       "certificate authority generated at start. The control port stays plain HTTP."},
      {"--ca-out", "", "PATH",
       "Write that authority's certificate (PEM) to PATH, for SSL_CERT_FILE. Needs --https."},
      {"--port", "", "N", "Listen on port N of 127.0.0.1 (default 0: any free port)."},
      {"--port-file", "", "PATH",
       "Write the API port to PATH once everything listens: a script that waits for this file can start "
       "at once. The CA file and the control port file are in place before it."},
      {"--control-port-file", "", "PATH", "Write the control port to PATH."},
      {"--admin", "", "NAME:PASSWORD",
       "An account that signs in and holds the ManageVerificationDocuments privilege, so it may create "
       "verification documents. Repeatable."},
      {"--viewer", "", "NAME:PASSWORD",
       "An account that signs in but lacks that privilege: creating a document answers 403. Repeatable."},
      {"--token-ttl", "", "DURATION", "How long an access token lasts, such as 30s or 2m (default 1h)."},
      {"--rate-limit", "", "N",
       "Carry out at most N requests in any one second, over all endpoints of the API port together. A "
       "request past that is answered 429 with Retry-After (whole seconds) and a problem body; it changes "
       "nothing, uses up no fault, and is recorded with the fault \"rate-limit\". The control port is never "
       "limited. Default: no limit."},
      {"--keep-alive", "", "",
       "Keep connections open between requests. Without it every answer closes its connection, so that "
       "a close fault is never hidden by a client that quietly resends on a reused connection."},
      {"--help", "-h", "", "Print this help and exit."},
      {"--man", "", "", "Print this help as a manual page (man(7) source) and exit."},
  };
  return options;
}

const OptionDoc* FindOption(std::string_view name) {
  for (const auto& o : Options()) {
    // The emptiness check keeps an empty name from matching an option that has no alias. Without
    // it, FindOption("") would return "--https", the first option without an alias.
    if (o.name == name || (!o.alias.empty() && o.alias == name)) return &o;
  }
  return nullptr;
}

man::Page ManualPage() {
  // Only the first ten characters of the build date go into the page. A shorter date is kept
  // whole, because substr stops at the end of the string.
  const auto v = version::BuildValues();
  man::Page p;
  p.name = kName;
  p.summary = "a local stand-in for the Tamrix partner-onboarding gateway";
  p.date = v.date.substr(0, 10);
  p.source = "tamrix " + v.version;
  p.manual = "Tamrix Manual";

  Block synopsis;
  synopsis.kind = Block::Kind::Synopsis;
  // The pieces start one column after the name: 18 + 1 = 19.
  auto lines = usageLines(std::string_view(kName).size() + 1);
  // The first synopsis entry pairs the name with the first line. Every later line gets an empty
  // term and 19 spaces in front of it, so it lines up under the first piece.
  synopsis.entries.push_back({kName, lines[0], ""});
  for (std::size_t i = 1; i < lines.size(); ++i) {
    synopsis.entries.push_back({"", std::string(std::string_view(kName).size() + 1, ' ') + lines[i], ""});
  }
  p.sections.push_back({"SYNOPSIS", {synopsis}});

  p.sections.push_back(
      {"DESCRIPTION",
       {text("tamrix-gateway-sim serves the four operations of the partner-onboarding gateway on 127.0.0.1, "
             "over HTTP or HTTPS, so that tamrix can be rehearsed, tested and shown without a real gateway. "
             "Everything it holds lives in memory and is gone when it ends, on SIGINT or SIGTERM."),
        text("At start it prints one line, \"listening https://127.0.0.1:PORT control "
             "http://127.0.0.1:CPORT\", and then answers, under /api/v1/identity:"),
        entries({
            {"POST /open/auth/token/login", "", "Signs an account in: {\"Username\", \"Password\"} as JSON."},
            {"POST /protected/verification-documents", "",
             "Creates a verification document: multipart/form-data with an optional file, and a bearer "
             "token of an account that may create documents."},
            {"POST /open/auth/signup/partner", "",
             "Registers a partner company from a JSON object (public)."},
            {"PATCH /open/auth/partner/verify-email?token=TOKEN", "",
             "Confirms a partner's e-mail address with the token from the OUTBOX (public)."},
        }),
        text("Point tamrix at it with TAMRIX_BASE_URL (or --base-url); with --https, trust its certificate "
             "authority with SSL_CERT_FILE.")}});

  // The OPTIONS entries come straight from Options(), so a new option added to the table shows up
  // in both --help and --man with nothing else to change.
  std::vector<Entry> opts;
  for (const auto& o : Options()) {
    // An option with an alias is listed as "-h, --help". Every other option is listed by its name
    // alone.
    std::string term =
        o.alias.empty() ? std::string(o.name) : std::string(o.alias) + ", " + std::string(o.name);
    opts.push_back({term, std::string(o.arg), std::string(o.text)});
  }
  p.sections.push_back({"OPTIONS", {entries(std::move(opts))}});

  p.sections.push_back(
      {"ACCOUNTS",
       {text("Only the accounts given with --admin and --viewer exist; without any, nobody can sign in. "
             "Names and passwords must match exactly. Each sign-in issues a new access token valid for "
             "--token-ttl; POST /_sim/expire-tokens ends them all at once, so that the next document "
             "creation answers 401 as a real gateway does once a token has run out.")}});

  p.sections.push_back(
      {"OUTBOX",
       {text("The simulator sends no mail. A partner registration that succeeds puts its activation e-mail "
             "in the outbox instead: GET /_sim/outbox on the control port lists {\"email\", \"company\", "
             "\"token\"} for each, oldest first. The token confirms the partner's e-mail once (tamrix "
             "partner verify-email) and expires after 24 hours."),
        text("A registration must name the number of a document an admin created before (422 otherwise), "
             "and a tax id registers only once (409).")}});

  p.sections.push_back(
      {"CONTROL API",
       {text("Plain HTTP on 127.0.0.1, on the control port of the start line (or of --control-port-file):"),
        entries({
            {"GET /_sim/requests", "",
             "Every request the API port received, in order: method, path, query, headers, body, bodySize, "
             "endpoint, receivedAt and, when a fault answered it, fault (the mode)."},
            {"DELETE /_sim/requests", "", "Forgets the recorded requests."},
            {"GET /_sim/outbox", "", "The activation e-mails (see OUTBOX)."},
            {"GET /_sim/documents", "",
             "The documents created, each with its attachment's name, content type and size (or null)."},
            {"GET /_sim/partners", "",
             "The partners registered, oldest first: every field of the registration but the password "
             "(companyName, email, taxId, ..., documentNumber), emailVerified (whether its e-mail was "
             "confirmed) and registeredAt."},
            {"POST /_sim/faults", "",
             "Queues a fault (see FAULTS); a bad entry answers 400 with the reason."},
            {"DELETE /_sim/faults", "", "Drops every queued fault."},
            {"POST /_sim/expire-tokens", "", "Every access token issued so far expires now."},
            {"POST /_sim/reset", "",
             "Forgets requests, faults, tokens, documents, partners and the outbox; the accounts stay."},
        })}});

  // This section's text is what clients of POST /_sim/faults read. The mode names, defaults and
  // status codes listed here are plain strings, so any change to how faults behave has to be
  // mirrored here by hand.
  p.sections.push_back(
      {"FAULTS",
       {text("A fault is a JSON object posted to /_sim/faults. Faults queue in order: each API request takes "
             "the first entry aimed at its endpoint or at any, and an entry leaves the queue once its count "
             "is used up. Its fields, all optional:"),
        entries({
            {"endpoint", "", "login, documents, signup, verify or any (the default)."},
            {"mode", "", "How the request is answered (default status); the modes are below."},
            {"count", "", "How many requests the entry answers (default 1; -1 for ever)."},
            {"status", "", "The answer's status in place of the mode's default (100 to 999)."},
            {"delayMs", "", "Milliseconds to wait (delay) or between two bytes (drip, default 200)."},
            {"body", "", "The answer's body in place of the mode's default."},
            {"headers", "", "An object of headers added to the answer."},
        }),
        text("The modes:"),
        entries({
            {"status", "", "An error answer with a problem JSON body, 503 unless status says otherwise."},
            {"delay", "", "Waits delayMs, then answers as usual."},
            {"close", "", "Hangs up without an answer."},
            {"truncate", "", "A JSON body shorter than its Content-Length (200)."},
            {"redirect", "",
             "A redirect (302) to the request's own path, or to a Location given in headers."},
            {"html", "", "An HTML error page (502)."},
            {"echo", "", "A 400 whose problem text echoes the request's body and query back."},
            {"raw", "", "Exactly the given status (default 200), headers and body."},
            {"endless", "", "A chunked JSON body (200) that never ends: body, then the letter a for ever."},
            {"cut", "",
             "Carries the request out (the document is created, the partner registered), then breaks the "
             "2xx answer off in its body and hangs up."},
            {"drip", "", "Carries the request out, then sends the answer's body one byte every delayMs."},
        })}});

  // The examples use the same option names as the table above. Renaming an option in the table
  // does not update them.
  p.sections.push_back(
      {"EXAMPLES",
       {text("Start over HTTPS with one admin, writing the CA and both ports for a script:"),
        verbatim("tamrix-gateway-sim --https --ca-out ca.pem --port-file port \\\n"
                 "  --control-port-file cport --admin demo-admin:Demo-pass-1 &\n"
                 "until [ -s port ]; do sleep 0.1; done\n"),
        text("Sign in to it with tamrix, trusting its CA:"),
        verbatim("export SSL_CERT_FILE=$PWD/ca.pem TAMRIX_BASE_URL=https://127.0.0.1:$(cat port)\n"
                 "printf '%s\\n' Demo-pass-1 |\n"
                 "  tamrix admin auth login --username demo-admin --password-stdin\n"),
        text("Make the next two sign-ins answer 503 (tamrix retries them), then see what arrived:"),
        verbatim("curl -X POST http://127.0.0.1:$(cat cport)/_sim/faults \\\n"
                 "  -d '{\"endpoint\": \"login\", \"mode\": \"status\", \"status\": 503, \"count\": 2}'\n"
                 "curl http://127.0.0.1:$(cat cport)/_sim/requests\n"),
        text("The activation token of the latest registration:"),
        verbatim("curl -s http://127.0.0.1:$(cat cport)/_sim/outbox | jq -r '.[-1].token'\n")}});

  // Gives the SEE ALSO section a single reference, to tamrix in manual section 1.
  man::Block refs;
  refs.kind = Block::Kind::References;
  refs.entries.push_back({"tamrix", "1", ""});
  p.sections.push_back({"SEE ALSO", {refs}});
  return p;
}

// Renders the same page as --man, so the help text and the manual page cannot drift apart.
std::string HelpText() {
  man::Page p = ManualPage();
  // Removes SYNOPSIS before the page is rendered, because ShortUsage in front of it already
  // carries the usage lines with its "usage:" lead. Keeping both would print the usage twice.
  std::erase_if(p.sections, [](const man::Section& s) { return s.title == "SYNOPSIS"; });
  return ShortUsage() + "\n" + man::RenderText(p);
}

std::string ShortUsage() {
  // The lead is 25 characters long, and usageLines is told its pieces start at column 26, just
  // past the lead and one space.
  const std::string lead = "usage: " + std::string(kName);
  std::string out;
  auto lines = usageLines(lead.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The first line begins with the lead. Each later line begins with 25 spaces in its place, so
    // the pieces of every line start in the same column.
    out += (i == 0 ? lead : std::string(lead.size(), ' ')) + " " + lines[i] + "\n";
  }
  return out;
}

}  // namespace tamrix::sim
