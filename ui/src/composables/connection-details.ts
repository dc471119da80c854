import { computed, type Ref } from 'vue'
import type { SessionFacts, SessionMode } from '@/api'
import { mockRealIp } from '@/api/mock'
import { useBypassStore } from '@/stores/bypass'

/** The detail grid's values: what the network sees of this device while a mode is on. */
export function useConnectionDetails(
  mode: Readonly<Ref<SessionMode>>,
  isOn: Readonly<Ref<boolean>>,
  facts: Readonly<Ref<SessionFacts | null>>,
) {
  const bypass = useBypassStore()
  const isBypass = computed(() => mode.value === 'bypass')

  const realIp = computed(() => facts.value?.realIp ?? mockRealIp)
  const realIpStruck = computed(() => mode.value === 'vpn' && isOn.value)
  const seenIp = computed(() => {
    if (!isOn.value) return '—'
    return isBypass.value ? realIp.value : (facts.value?.seenIp ?? '—')
  })
  const transport = computed(() => {
    if (!isOn.value) return 'none'
    return isBypass.value ? `split@${bypass.strategyLabel} · local` : (facts.value?.transport ?? 'none')
  })
  const dns = computed(() => {
    if (!isOn.value) return 'ISP resolver'
    if (isBypass.value) return bypass.config.doh ? 'DoH · cloudflare' : 'ISP resolver'
    return facts.value?.dns ?? 'in-tunnel'
  })
  return { isBypass, realIp, realIpStruck, seenIp, transport, dns }
}
