/*
 * Dispatches each blocking reader command on the alternative held in the reader profile variant. A
 * std::visit over an Overloaded set of lambdas sends a biometric unit config to the framework
 * driver, a SecuGen setup to the SecuGen driver with the owned template store, and a terminal
 * setup to a fixed refusal. Driver results and errors are returned as they come. Reader listing
 * runs the framework enumeration first, then the SecuGen enumeration, and merges whatever
 * succeeded.
 */
#include "readers/reader_operations.hpp"

#include <iterator>
#include <utility>
#include <variant>

#include "readers/wbf.hpp"

namespace bv::readers {
namespace {

// Turns a fixed sentence into the error side of any std::expected, whatever its value type, so
// each lambda can return a refusal directly.
std::unexpected<std::string> refuse(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// Lets one std::visit take a lambda per alternative: the struct inherits every lambda and brings
// each call operator into scope, so overload resolution picks the lambda for the held type.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduction guide, so Overloaded{...} deduces its bases from the lambdas given without naming
// their closure types.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::expected<records::EnrollmentResult, std::string> enroll_blocking(
    records::ReaderProfile profile, std::uint8_t finger, std::shared_ptr<core::Desktop> desktop,
    std::optional<records::TemplateDatabase> store, core::WriteRecheck recheck,
    const ReaderDrivers& drivers) {
    using Result = std::expected<records::EnrollmentResult, std::string>;
    // No lambda is generic, so the visit is exhaustive: a profile alternative without a matching
    // lambda fails to compile, and a new reader kind must be decided here.
    return std::visit(
        Overloaded{
            [&](const records::ReaderConfig& config) -> Result {
                // Precondition: desktop, drivers.winbio and drivers.clock are non-null, since all
                // three are dereferenced here; the defaults point at the platform table and the
                // system clock.
                return enroll_wbf(*drivers.winbio, config, finger, *desktop, recheck,
                                  *drivers.clock);
            },
            [&](const records::SecugenSetup& setup) -> Result {
                // This is the first step of the branch, so a missing store refuses before the
                // desktop, the re-check or the device is used.
                if (!store)
                    return refuse(kEnrollmentStoreUnavailableSentence);
                // The organization id is read before recheck is moved into the save inputs below;
                // reading it afterwards would read from a moved-from session.
                const Uuid organization_id = recheck.session.organization.id;
                const TemplateSaveInputs save{*desktop, std::move(recheck), organization_id,
                                              setup.device_id};
                // The store is moved into the driver, which owns it from here on, and the
                // desktop's cancel counter is handed over with it.
                return enroll_secugen(setup, finger, desktop->cancel_generation, save,
                                      std::move(*store), drivers.secugen);
            },
            [](const records::TerminalSetup&) -> Result { return refuse(kTerminalEnrollSentence); },
        },
        profile);
}

std::expected<records::EnrollmentResult, std::string> identify_blocking(
    records::ReaderProfile profile, std::shared_ptr<core::Desktop> desktop,
    std::optional<records::TemplateDatabase> store, const ReaderDrivers& drivers) {
    using Result = std::expected<records::EnrollmentResult, std::string>;
    return std::visit(Overloaded{
                          [&](const records::ReaderConfig& config) -> Result {
                              // Identification builds no save inputs and takes no re-check; the
                              // framework driver works through the desktop's biometric session
                              // slot.
                              return identify_wbf(*drivers.winbio, config, desktop->wbf_session);
                          },
                          [&](const records::SecugenSetup& setup) -> Result {
                              if (!store)
                                  return refuse(kEnrollmentStoreUnavailableSentence);
                              // Unlike enrolling, no save inputs are passed; only the moved-in
                              // store and the cancel counter reach the driver.
                              return identify_secugen(setup, desktop->cancel_generation,
                                                      std::move(*store), drivers.secugen);
                          },
                          [](const records::TerminalSetup&) -> Result {
                              return refuse(kTerminalIdentifySentence);
                          },
                      },
                      profile);
}

std::expected<void, std::string> remove_enrollment_blocking(
    records::ReaderProfile profile, Uuid device_id, std::string reference,
    std::shared_ptr<core::Desktop> desktop, std::optional<records::TemplateDatabase> store,
    core::WriteRecheck recheck, const ReaderDrivers& drivers) {
    using Result = std::expected<void, std::string>;
    return std::visit(
        Overloaded{
            [&](const records::ReaderConfig& config) -> Result {
                // The config carries the unit and database to delete from, and the reference names
                // the enrollment within them.
                return delete_wbf_enrollment(*drivers.winbio, config, reference, *desktop, recheck,
                                             *drivers.clock);
            },
            [&](const records::SecugenSetup&) -> Result {
                if (!store)
                    return refuse(kEnrollmentStoreUnavailableSentence);
                // The removal works on this owned copy; the file changes only through the save,
                // which re-checks the caller first.
                if (auto removed = remove_secugen_enrollment(*store, device_id, reference);
                    !removed)
                    return removed;
                // Reached only when the removal succeeded, so a reference that is not stored
                // returns its error and nothing is written; drivers.clock serves the save's
                // re-checks.
                return save_template_database(*desktop, recheck, recheck.session.organization.id,
                                              device_id, *store, *drivers.clock);
            },
            [](const records::TerminalSetup&) -> Result { return refuse(kTerminalRemoveSentence); },
        },
        profile);
}

std::expected<std::vector<records::ReaderDescription>, std::string> list_readers_blocking(
    const ReaderDrivers& drivers) {
    // One side after the other: the framework and the SecuGen runtime never run at once here.
    auto units = enumerate_wbf_units(*drivers.winbio);
    auto secugen = list_secugen_devices_with(drivers.secugen.access);
    // Discovery fails only when both sides fail. With one side failing, its error is discarded:
    // two framework units and a failing SecuGen runtime give a two-entry list.
    if (!units && !secugen)
        return refuse(kReaderDiscoverySentence);
    std::vector<records::ReaderDescription> all;
    // The framework units become the list first, so SecuGen readers always follow them.
    if (units)
        all = std::move(*units);
    // Move iterators carry each description across instead of copying it.
    if (secugen)
        all.insert(all.end(), std::make_move_iterator(secugen->begin()),
                   std::make_move_iterator(secugen->end()));
    // An empty list is a success when both sides ran but found nothing.
    return all;
}

}  // namespace bv::readers
