import { t } from '@/i18n'

export type Step = 'intro' | 'forging' | 'key' | 'restore'

/** What an onboarding step says, in the current language. */
export function onboardingTexts(step: Step): { subtitle: string; primary: string; secondary: string } {
  return {
    subtitle: t(`onboarding.${step}Subtitle`),
    primary: t(`onboarding.${step}Primary`),
    secondary: t(`onboarding.${step}Secondary`),
  }
}
