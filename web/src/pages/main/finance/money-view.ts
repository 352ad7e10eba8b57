// How the finance views write an amount: kopecks in a currency (the main one unless named), with a sign or
// rounded to whole units where the figure is an estimate.
export type Money = (kopecks: number, currency?: string, options?: { sign?: boolean; whole?: boolean }) => string;
