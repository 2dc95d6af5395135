// Merging phpIPAM's collections: every table received before the merge begins, the addresses read one at a time
// as they are merged.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ipam/source_merge.hpp"
#include "platform/crypto.hpp"

namespace kalvenor::ipam {

using detail::AddressValues;
using detail::GroupValues;
using detail::in_transaction;
using detail::Merge;
using detail::merge_address;
using detail::merge_group;
using detail::merge_prefix;
using detail::merge_vlan;
using detail::outcome;
using detail::Pass;
using detail::PassOutcome;
using detail::required;
using detail::sent_or_cleared;
using detail::VlanValues;

namespace {

// Decimal digits with an optional sign (`allow_minus` also "-"), nothing else.
template <class T>
std::optional<T> decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string digits = (negative ? "-" : "") + std::string(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Result<void> phpipam_group(Merge& m, const json& obj) {
  auto id = required(phpipam_vlan_group_external_id(obj), "id");
  if (!id) return std::unexpected(id.error());
  auto description = sent_or_cleared(m, "vlan_group", *id, obj, member_string(obj, "description"), {"description"});
  if (!description) return std::unexpected(description.error());
  // An L2 domain sent without a name is stored without one; the page words it in the reader's language.
  GroupValues g{*id, member_string(obj, "name").value_or(""), std::nullopt, std::move(*description), false};
  return merge_group(m, g, obj, [&] {
    return make_error(error_kind("ipam.object.phpipamGroup"), {{"name", g.name}, {"id", g.external_id}});
  });
}

std::optional<std::string> vlan_domain_ref(const json& vlan) {
  auto domain = member_string(vlan, "domainId");
  return domain ? domain : member_string(vlan, "domain_id");
}

Result<void> phpipam_vlan(Merge& m, const json& obj) {
  auto id = required(phpipam_vlan_external_id(obj), "id");
  if (!id) return std::unexpected(id.error());
  auto number_text = member_string(obj, "number");
  auto number = number_text ? decimal<std::int64_t>(*number_text, true) : std::nullopt;
  if (!number) return fail(error_kind("ipam.missingVlanNumber"));
  VlanValues v;
  v.external_id = *id;
  v.number = *number;
  v.name = member_string(obj, "name").value_or(fmt::format("VLAN {}", v.number));
  auto description = sent_or_cleared(m, "vlan", *id, obj, member_string(obj, "description"), {"description"});
  if (!description) return std::unexpected(description.error());
  v.description = std::move(*description);
  if (auto domain = vlan_domain_ref(obj)) v.group_id = m.binding("vlan_group", *domain);
  return merge_vlan(m, v, obj, [&] {
    return error_with_cause(error_kind("ipam.object.phpipamVlan"),
                            {{"vid", std::to_string(v.number)}, {"name", v.name}, {"id", v.external_id}}, "scope",
                            phpipam_vlan_scope(obj));
  });
}

Result<void> phpipam_subnet(Merge& m, const json& obj, const std::vector<json>& vrfs) {
  auto id = required(phpipam_prefix_external_id(obj), "id");
  if (!id) return std::unexpected(id.error());
  auto subnet = required(member_string(obj, "subnet"), "subnet");
  if (!subnet) return std::unexpected(subnet.error());
  auto mask_text = member_string(obj, "mask");
  auto mask = mask_text ? decimal<std::uint32_t>(*mask_text, false) : std::nullopt;
  if (!mask || *mask > 255) return fail(error_kind("ipam.missingField"), {{"field", "mask"}});
  auto prefix = normalize_cidr(fmt::format("{}/{}", *subnet, *mask));
  if (!prefix) return std::unexpected(prefix.error());
  // The same range in two VRFs is two records.
  auto vrf = phpipam_subnet_vrf(obj, vrfs);
  if (!vrf) return std::unexpected(vrf.error());
  auto named = member_string(obj, "description");
  if (!named) named = member_string(obj, "name");
  auto description = sent_or_cleared(m, "prefix", *id, obj, std::move(named), {"description", "name"});
  if (!description) return std::unexpected(description.error());
  return merge_prefix(m, {*id, *prefix, *vrf, *description}, obj, [&] {
    return error_with_cause(error_kind("ipam.object.phpipamPrefix"), {{"prefix", *prefix}, {"id", *id}}, "scope",
                            phpipam_subnet_scope(obj));
  });
}

Result<void> phpipam_address(Merge& m, const json& obj, const PhpIpamAddressVrfs& vrfs) {
  auto id = required(member_string(obj, "id"), "id");
  if (!id) return std::unexpected(id.error());
  auto ip = required(member_string(obj, "ip"), "ip");
  if (!ip) return std::unexpected(ip.error());
  auto address = normalize_host_cidr(*ip);
  if (!address) return std::unexpected(address.error());
  auto named = member_string(obj, "description");
  if (!named) named = member_string(obj, "hostname");
  auto description = sent_or_cleared(m, "ip_address", *id, obj, std::move(named), {"description", "hostname"});
  if (!description) return std::unexpected(description.error());
  // The API names an address's state "tag"; older answers call it "state".
  auto status = member_string(obj, "state");
  if (!status) status = member_string(obj, "tag");
  // The same address in subnets of two VRFs is two records: the address is in its subnet's VRF.
  auto vrf = vrfs.of(obj);
  if (!vrf) return std::unexpected(vrf.error());
  AddressValues a{*id, *address, *ip, *description, status, m.device_for(*ip), "phpipam", false, *vrf};
  return merge_address(m, a, obj, [&] {
    return error_with_cause(error_kind("ipam.object.phpipamIp"), {{"address", a.address}, {"id", a.external_id}},
                            "scope", phpipam_address_scope(obj, {}));
  });
}

}  // namespace

// Every member phpipam_subnet, phpipam_address and the scope and VRF look-ups below read (the keys of the
// helpers in source_values.cpp with each of their spellings); a sync reads the long tables cut to these.
const std::vector<std::string_view> kPhpIpamSubnetMergeMembers{"id",          "subnetId", "subnet_id", "subnet",
                                                               "mask",        "vrfId",    "vrf_id",    "isFolder",
                                                               "description", "name",     "sectionId", "section_id"};
const std::vector<std::string_view> kPhpIpamAddressMergeMembers{"id",    "ip",  "description", "hostname",
                                                                "state", "tag", "subnetId",    "subnet_id"};

Result<SyncTotals> apply_phpipam_payloads(IpamDatabase& db, PhpIpamPayloads payloads, const DeviceMap& devices,
                                          std::optional<Error>* fetch_error) {
  // The addresses, when they must be held: for a run again (a renumbering that needs every object's key, or an
  // object that failed after writing) or an answer whose list did not read one object at a time. Run ahead of the
  // pass, outside its transaction: the older controller's read may wait minutes, and a held write lock would fail
  // every other write meanwhile.
  const auto hold_addresses = [&](Pass pass) -> Result<void> {
    if (pass == Pass::Streaming || !payloads.address_answer) return {};
    auto list = [&] {
      // The answer's body is freed before the older controller's is received.
      PhpIpamListAnswer answer = std::move(*std::exchange(payloads.address_answer, std::nullopt));
      const crypto::WipeOnExit wipe_body(answer.body);
      return read_phpipam_list(answer.body, answer.url, answer.content_type, &kPhpIpamAddressMergeMembers);
    }();
    if (!list && payloads.older_addresses) list = payloads.older_addresses();
    if (!list) {
      if (fetch_error) *fetch_error = list.error();
      return std::unexpected(list.error());
    }
    payloads.addresses = std::move(list->objects);
    payloads.address_texts = std::move(list->texts);
    return {};
  };
  const Pass first = payloads.address_answer ? Pass::Streaming : Pass::Whole;
  auto totals = in_transaction(db, "phpipam", first, hold_addresses, [&](Pass pass) -> Result<PassOutcome> {
    Merge m(db, "phpipam", devices, pass == Pass::Careful);
    if (auto loaded = m.load_bindings(); !loaded) return std::unexpected(loaded.error());
    const PhpIpamAddressVrfs address_vrfs(payloads.subnets, payloads.vrfs);
    // The keys the subnets and the held addresses bring. Addresses read one at a time tell none: a renumbering
    // among them (rare) runs the merge again with the table held.
    m.incoming_when_asked([&] {
      for (const auto& obj : payloads.subnets) {
        auto id = phpipam_prefix_external_id(obj);
        auto subnet = member_string(obj, "subnet");
        auto mask = member_string(obj, "mask");
        auto vrf = phpipam_subnet_vrf(obj, payloads.vrfs);
        if (!id || !subnet || !mask || !vrf || phpipam_is_folder(obj)) continue;
        if (auto prefix = normalize_cidr(fmt::format("{}/{}", *subnet, *mask))) {
          m.incoming("prefix", *id, Merge::vrf_key(*prefix, *vrf));
        }
      }
      for (const auto& obj : payloads.addresses) {
        auto id = member_string(obj, "id");
        auto ip = member_string(obj, "ip");
        if (!id || !ip) continue;
        auto vrf = address_vrfs.of(obj);
        auto address = normalize_host_cidr(*ip);
        if (address && vrf) m.incoming("ip_address", *id, Merge::vrf_key(*address, *vrf));
      }
    });
    for (const auto& obj : payloads.l2domains) {
      m.object(error_kind("ipam.objectFailed.vlanGroup"), "phpIPAM", [&] { return phpipam_group(m, obj); });
    }
    for (const auto& obj : payloads.vlans)
      m.object(error_kind("ipam.objectFailed.vlan"), "phpIPAM", [&] { return phpipam_vlan(m, obj); });
    // Each object's stored text when the read made it (the object may be cut to the members read here).
    const auto text_of = [](const std::vector<std::string>& texts, std::size_t i, std::size_t count) {
      return texts.size() == count ? std::string_view(texts[i]) : std::string_view();
    };
    for (std::size_t i = 0; i < payloads.subnets.size(); ++i) {
      const json& obj = payloads.subnets[i];
      if (phpipam_is_folder(obj)) continue;
      m.object(
          error_kind("ipam.objectFailed.prefix"), "phpIPAM", [&] { return phpipam_subnet(m, obj, payloads.vrfs); },
          text_of(payloads.subnet_texts, i, payloads.subnets.size()));
    }
    // Every remote id received; the addresses' as they are merged.
    Merge::Present present;
    const auto collect = [&](const char* type, const std::vector<json>& objects, auto id_of) {
      auto& ids = present[type];
      for (const auto& obj : objects) {
        if (auto id = id_of(obj)) ids.insert(std::move(*id));
      }
    };
    collect("vlan_group", payloads.l2domains, phpipam_vlan_group_external_id);
    collect("vlan", payloads.vlans, phpipam_vlan_external_id);
    collect("prefix", payloads.subnets, phpipam_prefix_external_id);
    auto& address_ids = present["ip_address"];
    const auto merge_address_object = [&](const json& obj, std::string_view text) {
      m.object(
          error_kind("ipam.objectFailed.ip"), "phpIPAM", [&] { return phpipam_address(m, obj, address_vrfs); }, text);
      if (auto id = member_string(obj, "id")) address_ids.insert(std::move(*id));
    };
    if (pass == Pass::Streaming) {
      // Any answer that does not read straight through as one list is met again held whole.
      bool again = false;
      bool merged_any = false;
      auto read = read_phpipam_list_each(
          payloads.address_answer->body, payloads.address_answer->url, payloads.address_answer->content_type,
          &kPhpIpamAddressMergeMembers,
          [&](std::string text, json obj) {
            if (again) return;
            merged_any = true;
            merge_address_object(obj, text);
          },
          [&] { again = again || merged_any; });
      if (!read || again || m.whole_needed(present)) return PassOutcome(Pass::Whole);
    } else {
      for (std::size_t i = 0; i < payloads.addresses.size(); ++i) {
        merge_address_object(payloads.addresses[i], text_of(payloads.address_texts, i, payloads.addresses.size()));
      }
    }
    if (auto settled = m.settle_gone("phpIPAM", present); !settled) return std::unexpected(settled.error());
    m.message(make_error(error_kind("ipam.phpipamDone"), {}));
    return outcome(m.finish());
  });
  // The addresses' answer was read where it lies: its text may carry a secret.
  if (payloads.address_answer) crypto::secure_zero(payloads.address_answer->body);
  detail::free_later(std::move(payloads));
  return totals;
}

}  // namespace kalvenor::ipam
