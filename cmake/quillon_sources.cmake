# The app's two sides, both from the one flat quillon/ (DESIGN, Layout).
# quillon_ui: every page, screen, card, dialog, widget and painter, listed
# here. quillon_core: every other source of quillon/ and platform/, with the
# channel codec; it links no QtWidgets, so a widget header included by a logic
# file fails to compile. A new source lands in the core; a new screen is
# added to this list.
set(QUILLON_UI_SOURCES
  quillon/account_controls.cpp
  quillon/appearance_gallery.cpp
  quillon/appearance_theme.cpp
  quillon/assistant_settings_page.cpp
  quillon/automation_settings.cpp
  quillon/browser_settings.cpp
  quillon/chat_list_delegate.cpp
  quillon/coach_app.cpp
  quillon/coach_app_composer.cpp
  quillon/coach_app_conversation.cpp
  quillon/coach_app_dialogs.cpp
  quillon/coach_app_notices.cpp
  quillon/coach_app_pages.cpp
  quillon/coach_app_side_panes.cpp
  quillon/coach_app_top_bar.cpp
  quillon/coach_app_vscode.cpp
  quillon/conversation_list.cpp
  quillon/conversation_sidebar.cpp
  quillon/design.cpp
  quillon/desktop_composer.cpp
  quillon/desktop_onboarding_page.cpp
  quillon/desktop_setup.cpp
  quillon/desktop_shared_conversation.cpp
  quillon/desktop_version_label.cpp
  quillon/device_pairing.cpp
  quillon/device_resources_ui.cpp
  quillon/earlier_history_button.cpp
  quillon/emergency_page.cpp
  quillon/encrypted_history_page.cpp
  quillon/exercises/exercises.cpp
  quillon/file_exchange_page.cpp
  quillon/first_frame_hold.cpp
  quillon/home_cards.cpp
  quillon/grid_icon_engine.cpp
  quillon/home_icons.cpp
  quillon/home_text.cpp
  quillon/identity_login_card.cpp
  quillon/interrupted_task_card.cpp
  quillon/legacy_course.cpp
  quillon/legacy_course_dashboard.cpp
  quillon/legacy_course_lesson_page.cpp
  quillon/legacy_course_navigation.cpp
  quillon/legacy_course_parts.cpp
  quillon/legacy_course_practice.cpp
  quillon/legacy_course_progress_transfer.cpp
  quillon/local_device_access_page.cpp
  quillon/local_resource_settings.cpp
  quillon/main.cpp
  quillon/memory_access_page.cpp
  quillon/memory_page_parts.cpp
  quillon/messaging_settings.cpp
  quillon/model_controls.cpp
  quillon/network_devices_delegate.cpp
  quillon/network_devices_panel.cpp
  quillon/network_page.cpp
  quillon/network_page_screens.cpp
  quillon/network_page_view.cpp
  quillon/network_vscode_tab.cpp
  quillon/opening_screen.cpp
  quillon/owner_memory_entry.cpp
  quillon/owner_recovery_card.cpp
  quillon/page_content.cpp
  quillon/page_dialogs.cpp
  quillon/paint_threads.cpp
  quillon/phone_composer_toolbar.cpp
  quillon/phone_controls_page.cpp
  quillon/phone_controls_screen.cpp
  quillon/phone_controls_widgets.cpp
  quillon/phone_execution_status.cpp
  quillon/phone_task_stop.cpp
  quillon/portable_memory_page.cpp
  quillon/project_sidebar.cpp
  quillon/pushed_pages.cpp
  quillon/question_reply_form.cpp
  quillon/quota_card.cpp
  quillon/remote_wake_amt_settings.cpp
  quillon/remote_wake_manual_control.cpp
  quillon/remote_wake_page.cpp
  quillon/remote_wake_setup_page.cpp
  quillon/request_cards.cpp
  quillon/resource_browser.cpp
  quillon/resource_hosts_delegate.cpp
  quillon/rounded_box.cpp
  quillon/row_areas.cpp
  quillon/row_card_view.cpp
  quillon/row_list_view.cpp
  quillon/result_panel.cpp
  quillon/service_connections/advanced_page.cpp
  quillon/service_connections/advanced_page_files.cpp
  quillon/service_connections/advanced_page_listing.cpp
  quillon/service_connections/advanced_page_proposals.cpp
  quillon/service_connections/browser_page.cpp
  quillon/service_connections/browser_page_composers.cpp
  quillon/service_connections/browser_page_connect.cpp
  quillon/service_connections/browser_page_reads.cpp
  quillon/service_connections/browser_page_review.cpp
  quillon/service_connections/calendar_details_dialog.cpp
  quillon/service_connections/page.cpp
  quillon/service_connections/page_drafts.cpp
  quillon/service_connections/page_shell.cpp
  quillon/settings_page_parts.cpp
  quillon/shared_memory_page.cpp
  quillon/skin_style.cpp
  quillon/shown_polling.cpp
  quillon/snack_bar.cpp
  quillon/updates_card.cpp
  quillon/usage_page.cpp
  quillon/voice_input_button.cpp
  quillon/voice_message_dialog.cpp
  quillon/vscode_chats.cpp
  quillon/vscode_chats_delegate.cpp
  quillon/vscode_history_reader.cpp
  quillon/widget_action.cpp
  quillon/window_lifecycle.cpp
  quillon/workspace_panels.cpp
)
list(TRANSFORM QUILLON_UI_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
file(GLOB QUILLON_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/quillon/*.cpp ${CMAKE_SOURCE_DIR}/quillon/service_connections/*.cpp
  ${CMAKE_SOURCE_DIR}/quillon/exercises/*.cpp ${CMAKE_SOURCE_DIR}/platform/*.cpp)
list(APPEND QUILLON_CORE_SOURCES ${CMAKE_SOURCE_DIR}/desktop_host/channels.cpp)
foreach(source ${QUILLON_UI_SOURCES})
  if(NOT source IN_LIST QUILLON_CORE_SOURCES)
    message(FATAL_ERROR "cmake/quillon_sources.cmake lists a source that is not there: ${source}")
  endif()
endforeach()
list(REMOVE_ITEM QUILLON_CORE_SOURCES ${QUILLON_UI_SOURCES}
  ${CMAKE_SOURCE_DIR}/quillon/app_entry.cpp       # only in app (data/app.so)
  ${CMAKE_SOURCE_DIR}/platform/message_box.cpp    # only in the host and kestrune
  ${CMAKE_SOURCE_DIR}/platform/window_frame.cpp)  # only in the host
