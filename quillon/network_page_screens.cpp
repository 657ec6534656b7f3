#include "network_page_screens.h"

#include "account_controls.h"
#include "device_pairing.h"
#include "device_resources_ui.h"
#include "emergency_page.h"
#include "identity_login.h"
#include "identity_login_card.h"
#include "local_device_access_page.h"
#include "local_resource_settings.h"
#include "network.h"
#include "network_devices_panel.h"
#include "network_page_view.h"
#include "owner_memory_entry.h"
#include "owner_recovery_card.h"
#include "phone_controls_page.h"
#include "resource_browser.h"
#include "service_connections/page.h"
#include "voice_message_dialog.h"

namespace quillon {

void useNetworkPageParts()
{
    static const bool done = [] {
        DeviceResourcesPanel::useFolderBrowser([](NetworkLink &link, const QString &id, const QString &name) -> QWidget * {
            return new ResourceBrowser(link, id, name);
        });
        // A dialog of its own over the page, not a page in the page's stack.
        DeviceResourcesPanel::useVoiceMessage([](NetworkLink &link, const QString &id, const QString &name) -> QWidget * {
            auto *dialog = new VoiceMessageDialog(link, id, name);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->open();
            return nullptr;
        });
        DeviceResourcesPanel::useLocalSettings(
            [](NetworkLink &link) -> QWidget * { return new LocalResourceSettings(link.resourceService()); });
        NetworkDevicesPanel::useLocalAccessPage([](NetworkLink &link) -> QWidget * { return new LocalDeviceAccessPage(link); });
        NetworkPageView::useSlotContent(QStringLiteral("accountControlsSlot"),
                                        [](NetworkLink &link) -> QWidget * { return new AccountControls(link); });
        NetworkPageView::useSlotContent(QStringLiteral("ownerRecoveryCardSlot"),
                                        [](NetworkLink &link) -> QWidget * { return new OwnerRecoveryCard(link); });
        NetworkPageView::useSlotContent(QStringLiteral("identityLoginCardSlot"),
                                        [](NetworkLink &link) -> QWidget * { return new IdentityLoginCard(link); });
        NetworkPageView::useSlotContent(QStringLiteral("emergencyTileSlot"),
                                        [](NetworkLink &link) -> QWidget * { return new EmergencyTile(link); });
        const auto pairingCard = [](NetworkLink &link) -> QWidget * { return new DevicePairingCard(link); };
        NetworkPageView::useSlotContent(QStringLiteral("devicePairingCardSlot"), pairingCard);
        NetworkDevicesPage::usePairingCard(pairingCard);
        // The mail-and-services tile and tab; their sign-in opens the page's account section.
        const auto servicesTile = [](NetworkLink &link) -> QWidget * { return new ServiceConnectionsLink(link, {}); };
        NetworkPageView::useSlotContent(QStringLiteral("serviceConnectionsLinkSlot"), servicesTile);
        NetworkPageView::useSlotContent(QStringLiteral("serviceConnectionsTileSlot"), servicesTile);
        NetworkPageView::useSlotContent(QStringLiteral("serviceConnectionsScreenSlot"), [](NetworkLink &link) -> QWidget * {
            return new ServiceConnectionsScreen(link, {});
        });
        NetworkPageView::useSlotContent(QStringLiteral("ownerMemoryEntrySlot"),
                                        [](NetworkLink &link) -> QWidget * { return new OwnerMemorySection(link); });
        NetworkPageView::useSlotContent(QStringLiteral("phoneControlsSlot"), [](NetworkLink &link) -> QWidget * {
            return new PhoneControls(link, 0, {}, {});
        });
        return true;
    }();
    (void)done;
}

} // namespace quillon
