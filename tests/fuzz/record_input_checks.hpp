// What must hold for any records a document or a source server hands the core: the Office package reader
// (DOCX, PPTX, XLSX parts in a real ZIP package, and raw package bytes), the NetBox device and cable readers,
// and the NetBox and phpIPAM merges into a real ipam.db. Each check reads one input and returns the first broken
// rule, or nothing: no exception ever leaves a reader that answers with values, and every text that comes out is
// well-formed UTF-8. The seeded rounds of `make test` and the libFuzzer drivers call the same checks.
#pragma once

#include "fuzz/peer_input_checks.hpp"

namespace kalvenor::fuzz {

// The first byte picks the package (DOCX, PPTX, XLSX, or the rest as a whole package given to all three); the
// rest holds the parts' XML, one after another, each ended by a NUL byte.
std::optional<std::string> check_office_document(std::span<const std::uint8_t> input);
// JSON text: a list of NetBox device objects, a page of them, or a cable.
std::optional<std::string> check_netbox_records(std::span<const std::uint8_t> input);
// The first byte picks the source (even: NetBox, odd: phpIPAM); the rest is JSON text of the four collections
// as a list of four lists, merged into one ipam.db that lives as long as the process.
std::optional<std::string> check_ipam_source_records(std::span<const std::uint8_t> input);

std::vector<Bytes> office_document_seeds();
std::vector<Bytes> netbox_records_seeds();
std::vector<Bytes> ipam_source_records_seeds();

}  // namespace kalvenor::fuzz
