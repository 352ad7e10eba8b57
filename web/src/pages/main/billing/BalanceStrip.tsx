// The billing page's balance strip: the credits available and the tasks they are likely to last, what is
// reserved, granted and spent, the nearest expiry, the usage headline and the next credit event.
import { Anchor, Group, Stack, Text } from "@mantine/core";
import type { nextCreditEvent } from "../../../lib/billing/credits";
import { formatNumber } from "../../../lib/i18n/format";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import type { CreditsView } from "./CreditsContext";
import { creditEventText, dottedDate } from "./texts";
import type { usageHeadline } from "./usage";

export interface BalanceStripProps {
  credits: CreditsView;
  now: number;
  left: number | null;
  hasUsage: boolean;
  headline: ReturnType<typeof usageHeadline>;
  event: ReturnType<typeof nextCreditEvent>;
  onShowUsage(): void;
  onShowSubscription(): void;
}

export function BalanceStrip({ credits, now, left, hasUsage, headline, event, onShowUsage, onShowSubscription }: BalanceStripProps) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.account.billing;
  const reserved = typeof credits.balance?.credits_reserved === "number" ? credits.balance.credits_reserved : 0;
  const expiry = typeof credits.balance?.nearest_lot_expires_at === "number" ? credits.balance.nearest_lot_expires_at : null;
  const expiryIsFreeGrant = expiry !== null && event?.kind === "free_grant" && Math.abs(expiry - event.at) < 24 * 3_600_000;
  const usageTexts = dictionary.account.usage;
  return (
    <section className="billing-balance">
      <Group justify="space-between" align="flex-start">
        <div>
          <Text size="xs" c="dimmed">
            {texts.creditsAvailable}
          </Text>
          <Text size="xl" fw={700} className="billing-available">
            {credits.available === null ? dictionary.account.general.noBalance : formatNumber(credits.available, language)}
          </Text>
          {left !== null && (
            <Text size="xs" c="dimmed" title={texts.forecastHint} className="billing-forecast">
              {texts.forecast(left)}
            </Text>
          )}
        </div>
        <Stack gap={2} align="flex-end">
          {reserved > 0 && <Text size="xs">{texts.reserved(formatNumber(reserved, language))}</Text>}
          {!hasUsage && typeof credits.balance?.total_granted === "number" && (
            <Text size="xs">
              {texts.grantedTotal}: {formatNumber(credits.balance.total_granted, language)}
            </Text>
          )}
          {!hasUsage && typeof credits.balance?.total_spent === "number" && (
            <Text size="xs">
              {texts.spentTotal}: {formatNumber(credits.balance.total_spent, language)}
            </Text>
          )}
          {expiry !== null && expiry > now && !expiryIsFreeGrant && <Text size="xs">{texts.lotExpiresOn(dottedDate(expiry))}</Text>}
        </Stack>
      </Group>
      {hasUsage && (
        <Text size="xs">
          {usageTexts.shortLine(formatNumber(headline.credits, language), headline.tasks)} ·{" "}
          <Anchor component="button" size="xs" onClick={onShowUsage}>
            {texts.usageLink}
          </Anchor>
        </Text>
      )}
      {event !== null && (
        <Text size="xs" className="billing-next-event">
          {creditEventText(event, texts, language)}
          {event.kind === "renewal" && (
            <>
              {" · "}
              <Anchor component="button" size="xs" onClick={onShowSubscription}>
                {dictionary.account.subscription.group}
              </Anchor>
            </>
          )}
        </Text>
      )}
    </section>
  );
}
