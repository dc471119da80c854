import { createRouter, createWebHashHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import { identityGuard } from '@/stores/identity'

declare module 'vue-router' {
  interface RouteMeta {
    /** Reachable without an identity. */
    public?: boolean
  }
}

export const routes: RouteRecordRaw[] = [
  {
    path: '/onboarding',
    name: 'onboarding',
    component: () => import('@/views/OnboardingView.vue'),
    meta: { public: true },
  },
  { path: '/', name: 'home', component: () => import('@/views/HomeView.vue') },
  { path: '/nodes', name: 'nodes', component: () => import('@/views/NodesView.vue') },
  { path: '/privacy', name: 'privacy', component: () => import('@/views/PrivacyView.vue') },
  { path: '/sites', name: 'sites', component: () => import('@/views/SitesView.vue') },
  { path: '/apps', name: 'apps', component: () => import('@/views/AppsView.vue') },
  { path: '/settings', name: 'settings', component: () => import('@/views/SettingsView.vue') },
  { path: '/:unknown(.*)*', redirect: '/' },
]

/** The app's router; the fragment keeps routing free of any server. */
export function createAppRouter(history: RouterHistory = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  router.beforeEach(identityGuard)
  return router
}
