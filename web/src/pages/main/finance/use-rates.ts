// The exchange rates the finance page converts with: loaded now, every minute and whenever the window
// comes back to the front, and kept as the same object while they do not change so memoised sums stay.
import { useEffect, useState } from "react";
import { loadRates, type RateSet } from "../../../lib/finance/rates";

export function useRates(): RateSet | null {
  const [rates, setRates] = useState<RateSet | null>(null);
  useEffect(() => {
    const load = () => void loadRates().then((next) => setRates((current) => (JSON.stringify(current) === JSON.stringify(next) ? current : next)));
    load();
    const timer = setInterval(load, 60_000);
    window.addEventListener("focus", load);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", load);
    };
  }, []);
  return rates;
}
