// The names of the telemetry events the main window's screens record (the engine, the connection flows
// and the personal sections record theirs through the same queue). A test keeps every name the screens
// pass to `track` in this list, so a misspelt name cannot go out unseen.
export const SCREEN_EVENTS = [
  // App root and navigation.
  "launch_surface", "chat_created", "email_problem_clicked", "free_tier_waitlisted",
  // Starting tasks.
  "task_started", "task_triaged", "tier_escalated", "task_planned", "task_checked", "task_verified", "skill_activated", "task_skills",
  "memory_changed", "onboarding_completed",
  // Account.
  "app_open", "guest_autologin", "logout", "me_unavailable", "account_offer_shown", "account_offer_opened", "onboarding_started",
  "onboarding_skipped", "computer_use_granted", "computer_use_deferred", "email_problem_shown",
  // Billing and credits.
  "credits_offers_shown", "credits_quick_buy_clicked", "credits_pause_offer_clicked", "credits_finished_offer_clicked",
  "credits_pause_continue", "credits_low_shown", "credits_low_clicked", "credits_low_dismissed", "plan_dialog_opened",
  "plan_purchase_clicked", "plan_payment_started", "topup_payment_started", "plan_payment_confirmed", "plan_payment_canceled",
  "payment_page_loaded", "payment_page_closed", "payment_open_in_browser_clicked", "plan_guest_email_submitted", "plan_guest_linked",
  "guest_email_code_requested", "guest_email_code_failed", "guest_email_address_changed", "guest_email_step_closed",
  "email_typo_suggested", "email_typo_accepted", "usage_link_clicked", "usage_section_viewed", "credits_forecast_viewed",
  "refund_quote_viewed", "refund_completed",
  // Settings and feedback.
  "app_feedback_opened", "memory_screen",
  // Floating panel and phone.
  "panel_task_submitted", "panel_question_answered", "panel_decision", "panel_stop", "panel_queue_cancelled", "panel_undo",
  "panel_opened_main", "panel_hidden", "panel_update_install", "remote_task_submitted", "remote_question_answered", "remote_decision",
  "remote_stop", "remote_queue_cancelled", "remote_undo", "remote_opened_main", "remote_hidden", "remote_update_install",
  "remote_link_started", "remote_link_confirmed", "remote_link_revoked", "remote_enabled", "remote_disabled", "remote_keep_awake_on",
  "remote_keep_awake_off",
  // Task view.
  "problem_report_opened",
  // Task outcomes, reports, sessions, crashes and updates.
  "task_completed", "task_stopped", "task_failed", "credits_written_off", "tool_failed", "feedback_positive", "feedback_negative",
  "problem_report_sent", "app_session_started", "app_session_crash_recovered", "app_previous_exit", "app_ui_crashed",
  "update_auto_installed", "update_auto_install_failed", "update_background_downloaded", "update_prompt_shown",
] as const;

export type ScreenEvent = (typeof SCREEN_EVENTS)[number];

const KNOWN: ReadonlySet<string> = new Set(SCREEN_EVENTS);

/** Whether the name is one of the screens' events. */
export const isScreenEvent = (name: string): name is ScreenEvent => KNOWN.has(name);
