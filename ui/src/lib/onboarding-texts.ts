export type Step = 'intro' | 'forging' | 'key' | 'restore'

/** What each onboarding step says. */
export const onboardingTexts: Record<Step, { subtitle: string; primary: string; secondary: string }> = {
  intro: {
    subtitle: 'No email. No password. No name. Just a key that only this device holds.',
    primary: 'GENERATE MY KEY',
    secondary: 'I already have a key',
  },
  forging: { subtitle: 'Forging a key from local noise.', primary: 'FORGING…', secondary: 'Cancel' },
  key: {
    subtitle: 'Issued on this device. Never sent anywhere.',
    primary: 'ENTER HALVANE',
    secondary: 'Show me the key again later — I will screenshot it',
  },
  restore: { subtitle: 'Bring a key you already own.', primary: 'UNLOCK WITH THIS KEY', secondary: 'Generate a new key instead' },
}
