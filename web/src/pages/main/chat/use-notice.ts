// The composer's passing notice (a refused send, a file that could not be attached): shown for a few seconds,
// the newest replacing the one before.
import { useEffect, useRef, useState } from "react";

const NOTICE_MS = 6000;

export function useNotice() {
  const [notice, setNotice] = useState<string | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const showNotice = (text: string) => {
    setNotice(text);
    if (noticeTimer.current !== null) clearTimeout(noticeTimer.current);
    noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  };
  useEffect(
    () => () => {
      if (noticeTimer.current !== null) clearTimeout(noticeTimer.current);
    },
    [],
  );
  return { notice, showNotice };
}
