// Keep-awake as the page shows it: the person's wish, and the power's status, read again every 10 s while
// the wish is on and the link active.
import { useEffect, useState } from "react";
import { remoteKeepAwake, type KeepAwakeStatus } from "../../../lib/wrappers";
import { keepAwakeWish } from "./start";

export const KEEP_AWAKE_REREAD_MS = 10_000;

export function useKeepAwake(active: boolean) {
  const [wish, setWish] = useState(keepAwakeWish);
  const [power, setPower] = useState<KeepAwakeStatus | null>(null);
  useEffect(() => {
    if (!wish || !active) return;
    const read = () => void remoteKeepAwake(null).then(setPower, () => setPower(null));
    read();
    const timer = setInterval(read, KEEP_AWAKE_REREAD_MS);
    return () => clearInterval(timer);
  }, [wish, active]);
  return { wish, setWish, power };
}
